/*
 * Wraps the camera SDK's flat interface. Every call goes through sdk_calls(), so a test table
 * reaches each path, and each status goes straight to sdk_status_to_error on the calling thread.
 * Fixed-size text fields pass through bounded_text, which stops at the first NUL and hands the
 * bytes to shell::record_text. Opening by serial walks the context's list through open_first_match
 * at most twice. The device-information text is fetched with the file-service retry, because
 * another short user may hold that service.
 */
#include "app/sdk/sdk_wrapper.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/sdk/file_service_patience.h"
#include "app/sdk/sdk_calls.h"
#include "app/shell/record_text.h"

namespace camera_sdk {
namespace {

// Capacity given to the SDK for the device-information text; the text is cut at its first NUL, or
// taken whole when all 16384 bytes are filled without one.
constexpr std::size_t kInfoTextCapacity = 16384;

// Bytes up to the first NUL within `size`, or all of them.
std::string bounded_text(const char* field, std::size_t size) {
  // memchr is bounded by size, so the field is never read past its end; for example, a 40-byte
  // field holding "abc" and then NULs gives length 3, and one with no NUL gives 40.
  const void* nul = std::memchr(field, '\0', size);
  const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  return shell::record_text(std::string(field, length));
}

// Also true for empty text, since find_first_not_of on an empty view returns npos.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// other_camera means that the listed index held a different serial by the time it was opened.
enum class Opened { device, other_camera };

// device is non-null only when outcome is Opened::device.
struct OpenAttempt {
  Opened outcome = Opened::device;
  DeviceHandle device;
};

// One walk of the context's list; none when no index has the serial.
std::expected<std::optional<OpenAttempt>, SdkError> open_first_match(kvz_context* context, std::string_view serial) {
  // Any failed status or unterminated serial ends the whole walk with that error, rather than
  // skipping that index.
  const SdkCalls& sdk = sdk_calls();
  const std::size_t count = sdk.context_get_device_count(context);
  for (std::size_t index = 0; index < count; ++index) {
    auto info = sdk_record<kvz_device_info>();
    if (auto ok = sdk_status_to_error(sdk.context_get_device_info(context, index, &info)); !ok) {
      return std::unexpected(ok.error());
    }
    auto listed = sdk_c_string(info.serial);
    if (!listed) return std::unexpected(listed.error());
    if (*listed != serial) continue;

    kvz_device* raw = nullptr;
    if (auto ok = sdk_status_to_error(sdk.context_open_device(context, index, &raw)); !ok) {
      return std::unexpected(ok.error());
    }
    if (raw == nullptr) return std::unexpected(SdkError("SDK returned a null device"));
    // Owned from here on, so each early return below releases the opened device.
    DeviceHandle device(raw);
    auto opened = sdk_record<kvz_device_info>();
    if (auto ok = sdk_status_to_error(sdk.device_get_info(device.get(), &opened)); !ok) {
      return std::unexpected(ok.error());
    }
    auto actual = sdk_c_string(opened.serial);
    if (!actual) return std::unexpected(actual.error());
    // The local handle releases the mismatched camera as this returns, and the caller then walks
    // the list again.
    if (*actual != serial) return OpenAttempt{Opened::other_camera, nullptr};
    return OpenAttempt{Opened::device, std::move(device)};
  }
  // No index carried the serial in this walk.
  return std::nullopt;
}

}  // namespace

SdkContext::~SdkContext() { drop_sdk_context(*this); }

void drop_sdk_context(SdkContext& context) {
  // After the first call handle_ is null, so the destructor running after an explicit drop does
  // nothing.
  if (context.handle_ == nullptr) return;
  const SdkCalls& sdk = sdk_calls();
  // Stopping the monitor first means no callback can run once the epoch
  // share is gone.
  (void)sdk.context_set_device_changed_callback(context.handle_, 0, nullptr, nullptr);
  // The status of the clearing call is ignored, and the context is destroyed whatever it answered.
  sdk.context_destroy(context.handle_);
  context.handle_ = nullptr;
  // Let go of last, once the SDK can no longer call back with the counter's address.
  context.epoch_share_.reset();
}

void DeviceRelease::operator()(kvz_device* device) const {
  // A null handle, such as one a unique_ptr holds after a move, is skipped.
  if (device != nullptr) sdk_calls().device_release(device);
}

std::expected<void, SdkError> sdk_status_to_error(kvz_status status) {
  if (status == KVZ_STATUS_OK) return {};
  // Read before any other SDK call on this thread can replace it.
  const char* text = sdk_calls().get_last_error();
  if (text == nullptr) return std::unexpected(fmt::format("SDK status {}", status));
  return std::unexpected(shell::record_text(std::string(text)));
}

std::expected<std::string, SdkError> sdk_c_string(const char* field, std::size_t size) {
  // A field filled to its full size with no NUL is refused here, whereas bounded_text alone would
  // take it whole.
  if (std::memchr(field, '\0', size) == nullptr) {
    return std::unexpected(fmt::format("SDK returned an unterminated {}-byte string", size));
  }
  return bounded_text(field, size);
}

std::expected<std::unique_ptr<SdkContext>, SdkError> sdk_context_create() {
  kvz_context* handle = nullptr;
  if (auto ok = sdk_status_to_error(sdk_calls().context_create(&handle)); !ok) return std::unexpected(ok.error());
  // A success that hands back no handle counts as a failure, so an SdkContext is never built
  // around null.
  if (handle == nullptr) return std::unexpected(SdkError("SDK returned a null context"));
  // The context starts without an epoch share; the caller sets one only after the callback is
  // registered.
  return std::make_unique<SdkContext>(handle);
}

std::expected<DeviceHandle, SdkError> sdk_open_device_by_serial(kvz_context* context, std::string_view serial) {
  // The first walk may open the wrong camera if the monitor swapped the list between listing and
  // opening. For example, the serial is at index 1 in walk 0, the camera opened there reports
  // another serial and is released, and walk 1 finds the serial at index 0. If both walks open a
  // different camera, the loop ends in "not present".
  for (int walk = 0; walk < 2; ++walk) {
    auto attempt = open_first_match(context, serial);
    if (!attempt) return std::unexpected(attempt.error());
    // The serial is absent from the list, so no second walk is made.
    if (!attempt->has_value()) break;
    if ((*attempt)->outcome == Opened::device) return std::move((*attempt)->device);
  }
  return std::unexpected(fmt::format("SDK device serial {} is not present", serial));
}

std::expected<std::vector<SdkProfileEntry>, SdkError> sdk_stream_profiles(kvz_device* device, std::size_t count) {
  const SdkCalls& sdk = sdk_calls();
  std::vector<SdkProfileEntry> entries;
  entries.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto stream = sdk_record<kvz_stream_profile>();
    // Both records are read for the same index, and a failure of either drops every entry gathered
    // so far.
    if (auto ok = sdk_status_to_error(sdk.device_get_stream_profile(device, index, &stream)); !ok) {
      return std::unexpected(ok.error());
    }
    auto native = sdk_record<kvz_native_profile>();
    if (auto ok = sdk_status_to_error(sdk.device_get_native_profile(device, index, &native)); !ok) {
      return std::unexpected(ok.error());
    }
    // These use bounded_text rather than sdk_c_string, so a native field without a NUL is taken
    // whole instead of failing.
    entries.push_back(SdkProfileEntry{
        .native_format = bounded_text(native.native_format, sizeof native.native_format),
        .native_description = bounded_text(native.native_description, sizeof native.native_description),
        .profile_index = index,
        .kind = stream.kind,
        .format = stream.format,
        .width = stream.width,
        .height = stream.height,
        .fps = stream.fps,
        .stride_bytes = stream.stride_bytes,
        .compressed = (native.flags & 1u) != 0,
    });
  }
  return entries;
}

std::expected<DepthIntrinsics, SdkError> sdk_profile_intrinsics(kvz_device* device, std::size_t profile_index) {
  auto out = sdk_record<kvz_intrinsics>();
  if (auto ok = sdk_status_to_error(sdk_calls().device_get_depth_intrinsics(device, profile_index, &out)); !ok) {
    return std::unexpected(ok.error());
  }
  // cx and cy are passed through unchecked; fx = 0, a NaN fy or a zero height each fail.
  const bool usable =
      out.width != 0 && out.height != 0 && std::isfinite(out.fx) && out.fx > 0 && std::isfinite(out.fy) && out.fy > 0;
  if (!usable) return std::unexpected(SdkError("SDK returned invalid intrinsics"));
  return DepthIntrinsics{
      .width = out.width, .height = out.height, .fx = out.fx, .fy = out.fy, .cx = out.cx, .cy = out.cy};
}

std::expected<std::string, SdkError> sdk_device_info_text(kvz_device* device) {
  // Zero-filled, so a text shorter than the buffer still ends at a NUL.
  std::vector<char> buffer(kInfoTextCapacity, '\0');
  // Retried while the file service answers busy, up to kFileServicePatience, reusing the same
  // buffer on each attempt.
  const kvz_status status = call_file_service_patiently(
      [&] { return sdk_calls().device_get_info_text(device, buffer.data(), buffer.size()); });
  if (auto ok = sdk_status_to_error(status); !ok) {
    return std::unexpected(ok.error());
  }
  std::string text = bounded_text(buffer.data(), buffer.size());
  // Whitespace-only text counts as blank, as does empty text.
  if (is_blank(text)) return std::unexpected(SdkError("the device returned empty device information"));
  return text;
}

std::expected<void, SdkError> set_capture_transport_sdk(std::string_view name) {
  // An embedded NUL would silently shorten the name the SDK reads from the C string, so the name
  // is refused before the call.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(SdkError("capture transport contains a NUL byte"));
  // The copy supplies the terminating NUL, which a string_view need not have.
  const std::string terminated(name);
  return sdk_status_to_error(sdk_calls().set_capture_transport(terminated.c_str()));
}

}  // namespace camera_sdk
