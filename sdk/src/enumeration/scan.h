// The scan of sysfs and the Video4Linux2 capture nodes: every combination of
// node, format, frame size and frame interval of the cameras attached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enumeration/device_record.h"

namespace kvz {

inline constexpr std::uint16_t kCameraVendorId = 0x7c3e;
inline constexpr std::uint16_t kCameraProductId = 0x4301;

std::vector<ScanRecord> scan_video_devices();

// "KVZ" and 16 upper-case hexadecimal digits.
bool is_camera_serial(std::string_view serial);

// Stream kind of a USB interface number; 0 for interfaces the SDK ignores.
std::uint32_t kind_for_interface(std::uint32_t interface_number);
std::uint32_t format_for_fourcc(std::uint32_t fourcc, std::uint32_t kind);
// The code's four bytes in memory order, unprintable bytes as '.', trailing
// spaces removed.
std::string fourcc_text(std::uint32_t fourcc);
// Frames per second rounded to nearest, from an interval in seconds per frame.
std::uint32_t fps_of_interval(std::uint32_t numerator, std::uint32_t denominator);

}  // namespace kvz
