// The plain records enumeration produces. A device handle, a pipeline or a
// stream keeps its own copy; nothing here refers to anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvz/kvz.h"

namespace kvz {

// One stream profile of a device, with the driver's view of it and the
// outcome of the calibration probe (set only on Depth16 depth profiles).
struct ProfileRecord {
  kvz_stream_profile profile{};
  std::string node_path;  // "/dev/videoN"
  std::uint8_t interface_number = 0;
  std::uint32_t fourcc = 0;
  std::string native_format_text;
  std::string description_text;
  std::uint32_t interval_numerator = 0;
  std::uint32_t interval_denominator = 0;
  std::uint32_t format_flags = 0;
  // Canonical sysfs directory of the physical USB device; it keys the
  // camera's vendor-control session.
  std::string usb_device_path;
  std::uint8_t has_intrinsics = 0;
  kvz_intrinsics intrinsics{};
  kvz_status probe_status = KVZ_STATUS_OK;
  std::string probe_message;
};

struct DeviceRecord {
  kvz_device_info info{};
  std::string usb_device_path;
  std::vector<ProfileRecord> profiles;  // in profile order
  // Belong to a network backend this system does not have; always empty/0.
  std::string firmware_version;
  std::uint32_t calibration_mtime = 0;
};

// One combination of node, format, frame size and interval as the scan
// found it.
struct ScanRecord {
  std::string node_path;
  std::string usb_device_path;
  std::string serial;
  std::string product;
  std::uint8_t interface_number = 0;
  std::uint32_t fourcc = 0;
  kvz_stream_profile profile{};
  std::string native_format_text;
  std::string description_text;
  std::uint32_t interval_numerator = 0;
  std::uint32_t interval_denominator = 0;
  std::uint32_t format_flags = 0;
};

inline bool is_depth16(const kvz_stream_profile& profile) {
  return profile.kind == KVZ_STREAM_KIND_DEPTH && profile.format == KVZ_PIXEL_FORMAT_DEPTH16_LE;
}

// The first Depth16 depth profile in profile order, or null.
inline const ProfileRecord* find_depth16_profile(const std::vector<ProfileRecord>& profiles) {
  for (const ProfileRecord& record : profiles)
    if (is_depth16(record.profile)) return &record;
  return nullptr;
}

}  // namespace kvz
