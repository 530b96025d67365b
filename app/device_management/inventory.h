#pragma once
// The device inventory: one DeviceRecord per camera, one stream-profile
// object per profile with the application's verdicts (preview, point cloud,
// recording), and the SDK diagnostic objects, built from the process's SDK
// context in one pass under the SDK-state lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kvz/kvz.h>

#include "app/sdk/sdk_wrapper.h"
#include "app/shell/command_error.h"
#include "app/shell/device_inventory.h"
#include "app/shell/native_state.h"
#include "base/clock.h"
#include "base/json.h"

namespace devices {

// One camera as its kvz_device_info reads. Texts are valid UTF-8.
struct SdkDeviceEntry {
  std::string serial;
  std::string model;
  std::string backend;
  std::uint16_t usb_vendor_id = 0;
  std::uint16_t usb_product_id = 0;
  bool vendor_control = false;  // control_transport is UVC_VENDOR
};

// {reason, supported}: reason is none exactly when supported.
struct SupportStatus {
  bool supported = false;
  std::optional<std::string> reason;
};

// The camera's runtime depth filter as read back and checked.
struct DepthFilterReading {
  float confidence_threshold = 0;
  float minimum_depth_mm = 0;
  float maximum_depth_mm = 0;
  std::uint16_t spatial_filter_delta_q4 = 0;
};

// Builds the inventory; `refresh` has the SDK enumerate again first. Holds
// the SDK-state lock throughout, so it never runs beside another user of
// the process's context. Any failing camera fails the whole call.
std::expected<shell::DeviceInventory, shell::CommandError> enumerate_devices(shell::NativeState& state, bool refresh);

// The verdicts of a profile of `kind` in `format`. Point clouds need the
// profile's intrinsics.
SupportStatus preview_support(std::uint32_t kind, std::uint32_t format);
SupportStatus point_cloud_support(std::uint32_t kind, std::uint32_t format, bool has_intrinsics);
SupportStatus record_support(std::uint32_t kind, std::uint32_t format);

// "depth", "leftIr", "rightIr", "pseudoColor", else "unknown".
std::string_view stream_kind_name(std::uint32_t kind);
// "depth16le", "mjpegGray8", "rgb24", "gray8", "rgba8", "mjpegRgb", else "unknown".
std::string_view pixel_format_name(std::uint32_t format);

// One profile's object, keys in ascending byte order.
base::json::Ordered stream_profile_record(const std::string& serial, const camera_sdk::SdkProfileEntry& profile,
                                          const std::optional<camera_sdk::DepthIntrinsics>& intrinsics);

// The record of one camera; `filter_control` is its depth-filter availability.
shell::DeviceRecord device_record(const SdkDeviceEntry& entry, bool filter_control);

// Reads one enumerated camera's kvz_device_info.
std::expected<SdkDeviceEntry, camera_sdk::SdkError> sdk_device_entry(const kvz_device_info& info);

// "{seconds}.{milliseconds, three digits}" of the wall clock, or
// "unknown UTC epoch" for a clock before 1970.
std::string sdk_diagnostic_timestamp(const base::Clock& clock = base::system_clock());

// Per camera at position i: "sdk-device-{i}" (info), then "sdk-control-{i}"
// (warning, same timestamp) unless its depth filter could be read.
std::vector<base::json::Ordered> log_sdk_ready(const std::vector<SdkDeviceEntry>& entries,
                                               const std::map<std::string, bool>& filter_available,
                                               const base::Clock& clock = base::system_clock());

// "sdk-device-change-monitor-unavailable" with the monitor warning.
base::json::Ordered monitor_unavailable_diagnostic(const std::string& warning,
                                                   const base::Clock& clock = base::system_clock());

// The depth filter as the camera reports it; "SDK returned an invalid
// depth-filter configuration" when a value is out of range.
std::expected<DepthFilterReading, camera_sdk::SdkError> read_device_depth_filter_config(kvz_device* device);

// The camera SDK's context behind the SDK state; any other kind aborts.
camera_sdk::SdkContext& camera_context(const std::shared_ptr<shell::SdkContext>& context);

}  // namespace devices
