/*
 * Builds the device inventory from the camera SDK's context. enumerate_devices takes the SDK-state
 * lock, can ask the SDK to enumerate again, and reads every camera's kvz_device_info into an
 * SdkDeviceEntry. It then opens each camera in turn to probe its depth filter and to turn each
 * stream profile into an ordered JSON object with its preview, point-cloud and recording verdicts.
 * The per-serial filter results from that pass feed both the DeviceRecords and the diagnostics, so
 * devices are built only after every camera has been read. Every object here is filled with its
 * keys in ascending byte order.
 */
#include "app/device_management/inventory.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/sdk/sdk_calls.h"
#include "app/shell/record_text.h"

namespace devices {
namespace {

using base::json::Ordered;
using camera_sdk::sdk_calls;
using camera_sdk::sdk_record;
using camera_sdk::sdk_status_to_error;
using S = shell::ErrorSubsystem;

// Refusal reason used when a stream kind is known but its format is not the single one its preview
// accepts.
constexpr const char* kNoDecoder = "format is enumerable but has no Pelvaron decoder";
// Refusal reason for any stream kind outside the four known kinds.
constexpr const char* kRoleUnsupported = "stream role is not supported by the current strict session";

// The one kind and format pairing that gets intrinsics read, point clouds offered and recording
// allowed.
bool is_depth16_depth(std::uint32_t kind, std::uint32_t format) {
  return kind == KVZ_STREAM_KIND_DEPTH && format == KVZ_PIXEL_FORMAT_DEPTH16_LE;
}

// A supported verdict never carries a reason and a refused one always does, which keeps the rule
// SupportStatus states.
SupportStatus supported() { return SupportStatus{.supported = true, .reason = std::nullopt}; }
SupportStatus refused(const char* reason) { return SupportStatus{.supported = false, .reason = reason}; }

// An absent reason is written as JSON null rather than left out, so every verdict object has both
// keys.
Ordered support_json(const SupportStatus& status) {
  Ordered out;
  out["reason"] = status.reason ? Ordered(*status.reason) : Ordered(nullptr);
  out["supported"] = status.supported;
  return out;
}

// JSON has no literal for NaN or infinity, so non-finite floats become null; finite values are
// widened to double unchanged.
Ordered float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

Ordered intrinsics_json(const camera_sdk::DepthIntrinsics& intrinsics) {
  Ordered out;
  out["cx"] = float_json(intrinsics.cx);
  out["cy"] = float_json(intrinsics.cy);
  out["fx"] = float_json(intrinsics.fx);
  out["fy"] = float_json(intrinsics.fy);
  out["height"] = intrinsics.height;
  out["width"] = intrinsics.width;
  return out;
}

// Only the raw text is passed through shell::record_text before it is stored; every other field is
// stored as given.
Ordered sdk_diagnostic(std::string code, std::string id, std::string raw, const char* severity, const char* subsystem,
                       const char* summary_key, const std::string& timestamp) {
  Ordered out;
  out["code"] = std::move(code);
  out["id"] = std::move(id);
  out["raw"] = shell::record_text(std::move(raw));
  out["severity"] = severity;
  out["subsystem"] = subsystem;
  out["summaryKey"] = summary_key;
  out["timestamp"] = timestamp;
  return out;
}

// Four lowercase hex digits with leading zeros: 0x1d6b gives "1d6b" and 10 gives "000a".
std::string hex4(std::uint16_t id) { return fmt::format("{:04x}", id); }

// Reads infos by index from 0 to count-1, in the SDK's order. The first failing info read or
// unreadable text ends the call, so a partial list is never returned. A count of zero gives an
// empty vector.
std::expected<std::vector<SdkDeviceEntry>, camera_sdk::SdkError> read_entries(kvz_context* context) {
  const std::size_t count = sdk_calls().context_get_device_count(context);
  std::vector<SdkDeviceEntry> entries;
  for (std::size_t index = 0; index < count; ++index) {
    auto info = sdk_record<kvz_device_info>();
    if (auto ok = sdk_status_to_error(sdk_calls().context_get_device_info(context, index, &info)); !ok) {
      return std::unexpected(ok.error());
    }
    auto entry = sdk_device_entry(info);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// What read_camera learns from one open camera: whether its depth filter read back valid, and its
// profile objects in SDK order.
struct CameraReading {
  bool filter_available = false;
  std::vector<Ordered> profiles;
};

// Opens one camera, probes its depth filter and lists its profiles.
std::expected<CameraReading, shell::CommandError> read_camera(kvz_context* context, const SdkDeviceEntry& entry) {
  auto device = camera_sdk::sdk_open_device_by_serial(context, entry.serial);
  // An open failure is reported under the stream subsystem and, through enumerate_devices, fails
  // the whole inventory.
  if (!device) return std::unexpected(shell::command_error("STREAM_PROFILE_FAILED", S::stream, device.error()));
  CameraReading reading;
  // A camera whose filter cannot be read is still listed, without control.
  reading.filter_available = entry.vendor_control && read_device_depth_filter_config(device->get()).has_value();
  const std::size_t count = sdk_calls().device_get_profile_count(device->get());
  auto profiles = camera_sdk::sdk_stream_profiles(device->get(), count);
  if (!profiles) return std::unexpected(shell::command_error("STREAM_PROFILE_FAILED", S::stream, profiles.error()));
  for (const camera_sdk::SdkProfileEntry& profile : *profiles) {
    std::optional<camera_sdk::DepthIntrinsics> intrinsics;
    // Intrinsics are requested only for Depth16 depth profiles. A failed read leaves them empty
    // instead of failing the camera, and that profile then reports calibration as unavailable for
    // point clouds.
    if (is_depth16_depth(profile.kind, profile.format)) {
      if (auto read = camera_sdk::sdk_profile_intrinsics(device->get(), profile.profile_index)) intrinsics = *read;
    }
    reading.profiles.push_back(stream_profile_record(entry.serial, profile, intrinsics));
  }
  return reading;
}

}  // namespace

// The SDK state holds a generic shell::SdkContext. A context of any other type breaks a
// process-wide invariant, so this prints to stderr and aborts instead of returning an error.
camera_sdk::SdkContext& camera_context(const std::shared_ptr<shell::SdkContext>& context) {
  auto* own = dynamic_cast<camera_sdk::SdkContext*>(context.get());
  if (own == nullptr) {
    std::fputs("[devices] the SDK state holds a context that is not the camera SDK's\n", stderr);
    std::abort();
  }
  return *own;
}

// Each known kind accepts exactly one format. For example, left or right IR in any format but
// MJPEG gray8 is refused as having no decoder.
SupportStatus preview_support(std::uint32_t kind, std::uint32_t format) {
  switch (kind) {
    case KVZ_STREAM_KIND_DEPTH: return format == KVZ_PIXEL_FORMAT_DEPTH16_LE ? supported() : refused(kNoDecoder);
    case KVZ_STREAM_KIND_LEFT_IR:
    case KVZ_STREAM_KIND_RIGHT_IR: return format == KVZ_PIXEL_FORMAT_MJPEG_GRAY8 ? supported() : refused(kNoDecoder);
    case KVZ_STREAM_KIND_PSEUDO_COLOR: return format == KVZ_PIXEL_FORMAT_MJPEG_RGB ? supported() : refused(kNoDecoder);
    default: return refused(kRoleUnsupported);
  }
}

// Intrinsics alone decide support. Without them, the reason tells a Depth16 depth profile, whose
// calibration read failed, apart from any other profile.
SupportStatus point_cloud_support(std::uint32_t kind, std::uint32_t format, bool has_intrinsics) {
  if (has_intrinsics) return supported();
  if (is_depth16_depth(kind, format)) return refused("device calibration is unavailable");
  return refused("point cloud requires a Depth16 primary profile");
}

SupportStatus record_support(std::uint32_t kind, std::uint32_t format) {
  if (is_depth16_depth(kind, format)) return supported();
  return refused("recording currently requires a Raw Depth16 primary profile");
}

std::string_view stream_kind_name(std::uint32_t kind) {
  switch (kind) {
    case KVZ_STREAM_KIND_DEPTH: return "depth";
    case KVZ_STREAM_KIND_LEFT_IR: return "leftIr";
    case KVZ_STREAM_KIND_RIGHT_IR: return "rightIr";
    case KVZ_STREAM_KIND_PSEUDO_COLOR: return "pseudoColor";
    default: return "unknown";
  }
}

std::string_view pixel_format_name(std::uint32_t format) {
  switch (format) {
    case KVZ_PIXEL_FORMAT_DEPTH16_LE: return "depth16le";
    case KVZ_PIXEL_FORMAT_MJPEG_GRAY8: return "mjpegGray8";
    case KVZ_PIXEL_FORMAT_RGB24: return "rgb24";
    case KVZ_PIXEL_FORMAT_GRAY8: return "gray8";
    case KVZ_PIXEL_FORMAT_RGBA8: return "rgba8";
    case KVZ_PIXEL_FORMAT_MJPEG_RGB: return "mjpegRgb";
    default: return "unknown";
  }
}

// The verdicts are computed here from kind, format and whether intrinsics were read. The object
// carries both the names and the raw SDK ids (formatId, streamId); unknown values show as
// "unknown" beside their number.
Ordered stream_profile_record(const std::string& serial, const camera_sdk::SdkProfileEntry& profile,
                              const std::optional<camera_sdk::DepthIntrinsics>& intrinsics) {
  // Keys in ascending byte order.
  Ordered out;
  out["compressed"] = profile.compressed;
  out["deviceSerial"] = serial;
  out["format"] = pixel_format_name(profile.format);
  out["formatId"] = profile.format;
  out["fps"] = profile.fps;
  out["height"] = profile.height;
  out["intrinsics"] = intrinsics ? intrinsics_json(*intrinsics) : Ordered(nullptr);
  out["nativeDescription"] = profile.native_description;
  out["nativeFormat"] = profile.native_format;
  out["pointCloudSupport"] = support_json(point_cloud_support(profile.kind, profile.format, intrinsics.has_value()));
  out["previewSupport"] = support_json(preview_support(profile.kind, profile.format));
  out["profileIndex"] = profile.profile_index;
  out["recordSupport"] = support_json(record_support(profile.kind, profile.format));
  out["stream"] = stream_kind_name(profile.kind);
  out["streamId"] = profile.kind;
  out["strideBytes"] = profile.stride_bytes;
  out["width"] = profile.width;
  return out;
}

// Vendor 0x1d6b, product 0x0102 and serial "A1" give identity "1d6b:0102" and id
// "usb:1d6b:0102:A1". Filter control is reported only when the camera also uses the vendor
// transport, and firmware is always left empty here.
shell::DeviceRecord device_record(const SdkDeviceEntry& entry, bool filter_control) {
  const std::string identity = hex4(entry.usb_vendor_id) + ":" + hex4(entry.usb_product_id);
  return shell::DeviceRecord{
      .id = "usb:" + identity + ":" + entry.serial,
      .serial = entry.serial,
      .model = entry.model,
      .usb_identity = identity,
      .backend = entry.backend,
      .control_transport = entry.vendor_control ? "uvcVendor" : "unavailable",
      .firmware = std::nullopt,
      .depth_filter_control_available = entry.vendor_control && filter_control,
  };
}

// Serial, model and backend must each pass sdk_c_string, in that order, and the first failure is
// returned. The USB ids and the transport flag are copied only when all three texts succeed.
std::expected<SdkDeviceEntry, camera_sdk::SdkError> sdk_device_entry(const kvz_device_info& info) {
  auto serial = camera_sdk::sdk_c_string(info.serial);
  if (!serial) return std::unexpected(serial.error());
  auto model = camera_sdk::sdk_c_string(info.model);
  if (!model) return std::unexpected(model.error());
  auto backend = camera_sdk::sdk_c_string(info.backend);
  if (!backend) return std::unexpected(backend.error());
  return SdkDeviceEntry{
      .serial = std::move(*serial),
      .model = std::move(*model),
      .backend = std::move(*backend),
      .usb_vendor_id = info.usb_vendor_id,
      .usb_product_id = info.usb_product_id,
      .vendor_control = info.control_transport == KVZ_CONTROL_TRANSPORT_UVC_VENDOR,
  };
}

// For example, 12005 ms gives "12.005", because {:03} pads the milliseconds to three digits. A
// negative count would make the quotient and remainder meaningless, so a clock before the epoch
// gets the fixed text instead.
std::string sdk_diagnostic_timestamp(const base::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  if (since.count() < 0) return "unknown UTC epoch";
  return fmt::format("{}.{:03}", since.count() / 1000, since.count() % 1000);
}

// The id suffix is the entry's position in the list, so ids follow the enumeration order. A serial
// missing from the map counts as having no filter and gets the warning. The clock is read once per
// camera, so both of its diagnostics share one timestamp.
std::vector<Ordered> log_sdk_ready(const std::vector<SdkDeviceEntry>& entries,
                                   const std::map<std::string, bool>& filter_available, const base::Clock& clock) {
  std::vector<Ordered> out;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const SdkDeviceEntry& entry = entries[position];
    const std::string timestamp = sdk_diagnostic_timestamp(clock);
    out.push_back(
        sdk_diagnostic("DEVICE_SDK_READY", fmt::format("sdk-device-{}", position),
                       fmt::format("Lumiquart R7X2 SDK 0.1.0 enumerated {} through {}", entry.serial, entry.backend),
                       "info", "device", "logs.sdkReady", timestamp));
    const auto available = filter_available.find(entry.serial);
    if (available != filter_available.end() && available->second) continue;
    out.push_back(sdk_diagnostic(
        "CONTROL_UVC_VENDOR_INTERFACE_MISSING", fmt::format("sdk-control-{}", position),
        fmt::format("{} exposes UVC video functions but no validated UVC vendor-control interface", entry.serial),
        "warning", "control", "logs.controlInterfaceMissing", timestamp));
  }
  return out;
}

// The id is fixed, so enumerate_devices adds at most one of these per inventory.
Ordered monitor_unavailable_diagnostic(const std::string& warning, const base::Clock& clock) {
  return sdk_diagnostic("DEVICE_CHANGE_MONITOR_UNAVAILABLE", "sdk-device-change-monitor-unavailable", warning,
                        "warning", "device", "logs.deviceChangeMonitorUnavailable", sdk_diagnostic_timestamp(clock));
}

// Accepts a confidence in [0, 1], finite non-negative depths and a reserved field of 0. A zero
// depth bound is allowed on either side; minimum must not exceed maximum only when both are
// positive. Minimum 500 with maximum 0 passes, while minimum 500 with maximum 300 fails.
// spatial_filter_delta_q4 is passed through unchecked.
std::expected<DepthFilterReading, camera_sdk::SdkError> read_device_depth_filter_config(kvz_device* device) {
  auto config = sdk_record<kvz_depth_filter_config>();
  if (auto ok = sdk_status_to_error(sdk_calls().device_get_depth_filter_config(device, &config)); !ok) {
    return std::unexpected(ok.error());
  }
  const float confidence = config.confidence_threshold;
  const float minimum = config.minimum_depth_mm;
  const float maximum = config.maximum_depth_mm;
  const bool valid = std::isfinite(confidence) && std::isfinite(minimum) && std::isfinite(maximum) && confidence >= 0 &&
                     confidence <= 1 && minimum >= 0 && maximum >= 0 &&
                     !(minimum > 0 && maximum > 0 && minimum > maximum) && config.reserved == 0;
  if (!valid) return std::unexpected(camera_sdk::SdkError("SDK returned an invalid depth-filter configuration"));
  return DepthFilterReading{.confidence_threshold = confidence,
                            .minimum_depth_mm = minimum,
                            .maximum_depth_mm = maximum,
                            .spatial_filter_delta_q4 = config.spatial_filter_delta_q4};
}

// The lock result `sdk` lives until return, so the refresh, the enumeration and every camera
// opened below happen under it. The monitor warning is copied into a local before any other work.
std::expected<shell::DeviceInventory, shell::CommandError> enumerate_devices(shell::NativeState& state, bool refresh) {
  auto sdk = state.sdk.lock();
  if (!sdk) return std::unexpected(shell::sdk_state_lock_error(sdk.error()));
  const std::optional<std::string> monitor_warning = (*sdk)->monitor_warning;
  // No context means SDK start-up failed. The stored error text is reported, or a generic text
  // when none was kept.
  if (!(*sdk)->context) {
    return std::unexpected(shell::command_error("DEVICE_SDK_INITIALIZATION_FAILED", S::device,
                                                (*sdk)->sdk_error.value_or("camera SDK is unavailable")));
  }
  kvz_context* context = camera_context((*sdk)->context).handle();
  // A failed refresh fails the call before any camera is read.
  if (refresh) {
    if (auto ok = sdk_status_to_error(sdk_calls().context_refresh(context)); !ok) {
      return std::unexpected(shell::command_error("DEVICE_ENUMERATION_FAILED", S::device, ok.error()));
    }
  }
  auto entries = read_entries(context);
  if (!entries) return std::unexpected(shell::command_error("DEVICE_ENUMERATION_FAILED", S::device, entries.error()));

  shell::DeviceInventory inventory;
  // The map is keyed by serial, so two cameras reporting the same serial share one entry, and the
  // later camera's reading overwrites the earlier one.
  std::map<std::string, bool> filter_available;
  for (const SdkDeviceEntry& entry : *entries) {
    auto reading = read_camera(context, entry);
    // One camera that fails to open or list its profiles fails the whole inventory, and the
    // profiles already gathered are dropped with it.
    if (!reading) return std::unexpected(reading.error());
    filter_available[entry.serial] = reading->filter_available;
    for (Ordered& profile : reading->profiles) inventory.profiles.push_back(std::move(profile));
  }
  // Devices are built in a second pass, in entry order, once every camera's filter result is
  // known.
  for (const SdkDeviceEntry& entry : *entries) {
    inventory.devices.push_back(device_record(entry, filter_available[entry.serial]));
  }
  inventory.diagnostics = log_sdk_ready(*entries, filter_available);
  // The monitor diagnostic, when present, always comes after all per-camera diagnostics.
  if (monitor_warning) inventory.diagnostics.push_back(monitor_unavailable_diagnostic(*monitor_warning));
  return inventory;
}

}  // namespace devices
