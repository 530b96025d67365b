/*
 * Turns the flat scan of capture nodes into one record per camera. Scan records are grouped by the
 * pair of USB device path and serial. A group becomes a device only when it offers a depth or
 * pseudo-colour stream plus both infrared streams. Each kept group is sorted into profile order,
 * converted to profile records and probed for calibration before being appended, and the finished
 * list is then stably sorted by serial.
 */
#include "enumeration/text_field.h"
#include "enumeration/enumerate.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "enumeration/scan.h"

namespace kvz {
namespace {

// Strict weak ordering on interface, fourcc, width, height, then interval numerator and
// denominator. Kind, pixel format and node path do not take part, so lower interface numbers
// (depth, 0-1) come before the infrared interfaces (4-7).
bool profile_order(const ScanRecord& a, const ScanRecord& b) {
  return std::tie(a.interface_number, a.fourcc, a.profile.width, a.profile.height, a.interval_numerator,
                  a.interval_denominator) < std::tie(b.interface_number, b.fourcc, b.profile.width,
                                                     b.profile.height, b.interval_numerator, b.interval_denominator);
}

// A camera needs at least one depth or pseudo-colour record and at least one record of each
// infrared kind. An empty group gives false.
bool has_required_functions(const std::vector<ScanRecord>& group) {
  bool depth_or_colour = false, left = false, right = false;
  for (const ScanRecord& record : group) {
    depth_or_colour |= record.profile.kind == KVZ_STREAM_KIND_DEPTH || record.profile.kind == KVZ_STREAM_KIND_PSEUDO_COLOR;
    left |= record.profile.kind == KVZ_STREAM_KIND_LEFT_IR;
    right |= record.profile.kind == KVZ_STREAM_KIND_RIGHT_IR;
  }
  return depth_or_colour && left && right;
}

// The probe fields keep their defaults (no intrinsics, OK status) until probe_device fills them.
ProfileRecord profile_from(const ScanRecord& scan) {
  ProfileRecord record;
  record.profile = scan.profile;
  record.node_path = scan.node_path;
  record.interface_number = scan.interface_number;
  record.fourcc = scan.fourcc;
  record.native_format_text = scan.native_format_text;
  record.description_text = scan.description_text;
  record.interval_numerator = scan.interval_numerator;
  record.interval_denominator = scan.interval_denominator;
  record.format_flags = scan.format_flags;
  record.usb_device_path = scan.usb_device_path;
  return record;
}

// Needs a non-empty group, because the model text comes from the first record after sorting. Every
// group in the map got at least one push_back. The group is sorted in place, so profiles come out
// in profile order.
DeviceRecord device_from(const std::string& usb_device_path, const std::string& serial,
                         std::vector<ScanRecord>& group) {
  std::sort(group.begin(), group.end(), profile_order);
  DeviceRecord device;
  device.info.struct_size = sizeof(kvz_device_info);
  device.info.abi_version = KVZ_ABI_VERSION;
  device.info.usb_vendor_id = kCameraVendorId;
  device.info.usb_product_id = kCameraProductId;
  copy_text_field(device.info.serial, serial);
  copy_text_field(device.info.model, group.front().product);
  copy_text_field(device.info.backend, "v4l2");
  // Starts as unavailable; probe_device raises it to UVC vendor control only when the probe
  // succeeds.
  device.info.control_transport = KVZ_CONTROL_TRANSPORT_UNAVAILABLE;
  device.usb_device_path = usb_device_path;
  device.profiles.reserve(group.size());
  for (const ScanRecord& scan : group) device.profiles.push_back(profile_from(scan));
  return device;
}

}  // namespace

void enumerate_devices(std::vector<DeviceRecord>& devices) {
  std::vector<ScanRecord> scan = scan_video_devices();
  // The map orders the groups by (path, serial), byte by byte.
  std::map<std::pair<std::string, std::string>, std::vector<ScanRecord>> groups;
  for (ScanRecord& record : scan) {
    auto key = std::make_pair(record.usb_device_path, record.serial);
    // Records are moved into their group, so `scan` holds moved-from entries afterwards and is not
    // read again.
    groups[std::move(key)].push_back(std::move(record));
  }
  // Cleared only after the scan has returned, so a throw from the scan leaves the caller's list as
  // it was.
  devices.clear();
  for (auto& [key, group] : groups) {
    if (!has_required_functions(group)) continue;
    DeviceRecord device = device_from(key.first, key.second, group);
    probe_device(device);
    devices.push_back(std::move(device));
  }
  // Stable, so devices whose serial fields compare equal keep the map's path order. strcmp reads
  // the NUL-terminated, possibly cut, serial fields.
  std::stable_sort(devices.begin(), devices.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
    return std::strcmp(a.info.serial, b.info.serial) < 0;
  });
}

}  // namespace kvz
