/*
 * Compares two enumeration lists by camera identity and state, and reports the infos found only in
 * the old list and those found only in the new one. diff_devices calls missing_from twice in
 * opposite directions. Each call is a pairwise search with same_device, so the cost grows with the
 * product of the two list sizes.
 */
#include "context/device_changes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kvz {
namespace {

std::string_view serial_of(const kvz_device_info& info) {
  // strnlen bounds the read to the field's size, so a serial that fills the array without a
  // terminator still compares correctly.
  return {info.serial, strnlen(info.serial, sizeof info.serial)};
}

bool same_profile(const ProfileRecord& a, const ProfileRecord& b) {
  return a.profile.kind == b.profile.kind && a.profile.format == b.profile.format &&
         a.profile.width == b.profile.width && a.profile.height == b.profile.height &&
         a.node_path == b.node_path && a.usb_device_path == b.usb_device_path;
}

// The infos of the records of `from` that have no identical record in `in`.
std::vector<kvz_device_info> missing_from(const std::vector<DeviceRecord>& from, const std::vector<DeviceRecord>& in) {
  std::vector<kvz_device_info> missing;
  for (const DeviceRecord& record : from) {
    const bool present = std::any_of(in.begin(), in.end(), [&](const DeviceRecord& other) {
      return same_device(record, other);
    });
    if (!present) missing.push_back(record.info);
  }
  return missing;
}

}  // namespace

bool same_device(const DeviceRecord& a, const DeviceRecord& b) {
  return serial_of(a.info) == serial_of(b.info) && a.usb_device_path == b.usb_device_path &&
         a.info.control_transport == b.info.control_transport &&
         std::equal(a.profiles.begin(), a.profiles.end(), b.profiles.begin(), b.profiles.end(), same_profile);
}

DeviceChanges diff_devices(const std::vector<DeviceRecord>& before, const std::vector<DeviceRecord>& after) {
  return {missing_from(before, after), missing_from(after, before)};
}

}  // namespace kvz
