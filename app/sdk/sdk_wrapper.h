#pragma once
// The application's thin layer over the camera SDK's flat interface: every
// kvz_status becomes success or an error text (read on the calling thread,
// right after the call, since the SDK's last error is per thread), the
// context and device handles get owners, and fixed-size C text fields are
// copied out with bounds. Plain synchronous functions; no state of their
// own and no locks: callers sharing the process's context serialise through
// the SDK-state lock of NativeState.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kvz/kvz.h>

#include "app/shell/native_state.h"

namespace camera_sdk {

// An SDK call's failure text.
using SdkError = std::string;

// Owns one kvz_context. The epoch share is present exactly while the
// device-changed callback is registered with this context, so the counter
// outlives every callback.
class SdkContext final : public shell::SdkContext {
 public:
  explicit SdkContext(kvz_context* handle) : handle_(handle) {}
  ~SdkContext() override;
  SdkContext(const SdkContext&) = delete;
  SdkContext& operator=(const SdkContext&) = delete;

  kvz_context* handle() const { return handle_; }
  const std::shared_ptr<shell::DeviceChangeEpoch>& epoch_share() const { return epoch_share_; }
  void set_epoch_share(std::shared_ptr<shell::DeviceChangeEpoch> epoch) { epoch_share_ = std::move(epoch); }

 private:
  friend void drop_sdk_context(SdkContext& context);
  kvz_context* handle_;
  std::shared_ptr<shell::DeviceChangeEpoch> epoch_share_;
};

// Stops the device monitor (callback cleared, interval 0), destroys the
// context, then lets go of the epoch share. Runs once; the destructor calls it.
void drop_sdk_context(SdkContext& context);

// A device handle, released with kvz_device_release.
struct DeviceRelease {
  void operator()(kvz_device* device) const;
};
using DeviceHandle = std::unique_ptr<kvz_device, DeviceRelease>;

// One stream profile of an open device. Texts are valid UTF-8.
struct SdkProfileEntry {
  std::string native_format;       // up to its first NUL, at most 40 bytes
  std::string native_description;  // up to its first NUL, at most 64 bytes
  std::size_t profile_index = 0;
  std::uint32_t kind = 0;    // kvz_stream_kind
  std::uint32_t format = 0;  // kvz_pixel_format
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t stride_bytes = 0;
  bool compressed = false;  // bit 0 of the native profile's flags
};

struct DepthIntrinsics {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fx = 0;
  float fy = 0;
  float cx = 0;
  float cy = 0;
};

// Success for 0; otherwise the calling thread's last error (an empty one
// gives an empty text), or "SDK status {}" when the SDK has none at all.
std::expected<void, SdkError> sdk_status_to_error(kvz_status status);

// The bytes of a fixed C text field up to its first NUL, as UTF-8;
// "SDK returned an unterminated {}-byte string" with the field's size when
// no NUL is within it.
std::expected<std::string, SdkError> sdk_c_string(const char* field, std::size_t size);
template <std::size_t N>
std::expected<std::string, SdkError> sdk_c_string(const char (&field)[N]) {
  return sdk_c_string(field, N);
}

// A record handed to the SDK: zero-filled, with its own size and ABI version 1.
template <class Record>
Record sdk_record() {
  Record record{};
  record.struct_size = sizeof(Record);
  record.abi_version = KVZ_ABI_VERSION;
  return record;
}

// A new context without an epoch share.
std::expected<std::unique_ptr<SdkContext>, SdkError> sdk_context_create();

// Finds the device by serial in the context's list, then opens it by index.
// The SDK's monitor may swap the list between the two, so the opened
// device's serial is checked; a different camera is released and the list
// walked once more before "SDK device serial {} is not present".
std::expected<DeviceHandle, SdkError> sdk_open_device_by_serial(kvz_context* context, std::string_view serial);

// The device's profiles in index order; `count` from kvz_device_get_profile_count.
std::expected<std::vector<SdkProfileEntry>, SdkError> sdk_stream_profiles(kvz_device* device, std::size_t count);

// A Depth16 profile's intrinsics; "SDK returned invalid intrinsics" unless
// width and height are non-zero and fx, fy finite and positive.
std::expected<DepthIntrinsics, SdkError> sdk_profile_intrinsics(kvz_device* device, std::size_t profile_index);

// The device's "key=value" facts, untrimmed; a blank text fails with
// "the device returned empty device information".
std::expected<std::string, SdkError> sdk_device_info_text(kvz_device* device);

// "uvc" or "ncm": the SDK's process-wide capture transport.
std::expected<void, SdkError> set_capture_transport_sdk(std::string_view name);

}  // namespace camera_sdk
