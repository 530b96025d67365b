/*
 * C entry points that read a device handle: releasing it, and copying out its info record and, per
 * profile index, its stream profile, native profile and depth intrinsics. Each getter runs its
 * body through kvz::at_boundary. It checks the handle or index, then the caller's output header
 * with header_ok, then builds the result and hands it over with copy_out. On every failure path
 * these functions return before copy_out, so the caller's record is not written. Valid indices run
 * from 0 to kvz_device_get_profile_count(device) - 1.
 */
#include <algorithm>
#include <cstring>

#include "abi/boundary.h"
#include "context/context.h"
#include "enumeration/text_field.h"
#include "enumeration/enumerate.h"

using kvz::fail;

namespace {

// A null device counts as having no profiles, so the index getters report a null handle as
// KVZ_STATUS_NOT_FOUND rather than an invalid argument; with three profiles, indices 0..2 pass and
// 3 fails.
bool has_profile(const kvz_device* device, size_t index) {
  return device != nullptr && index < device->record.profiles.size();
}

}  // namespace

extern "C" {

// Deleting null does nothing, so releasing a null handle is allowed; the handle must not be used
// after this returns.
void kvz_device_release(kvz_device* device) noexcept { delete device; }

kvz_status kvz_device_get_info(const kvz_device* device, kvz_device_info* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (device == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "device is null");
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, device->record.info);
    return KVZ_STATUS_OK;
  });
}

// Null gives 0, so a caller looping up to this count makes no profile calls on a null handle.
size_t kvz_device_get_profile_count(const kvz_device* device) noexcept {
  return device == nullptr ? 0 : device->record.profiles.size();
}

kvz_status kvz_device_get_stream_profile(const kvz_device* device, size_t index, kvz_stream_profile* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (!has_profile(device, index))
      return fail(KVZ_STATUS_NOT_FOUND, "stream profile index is outside the current device");
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, device->record.profiles[index].profile);
    return KVZ_STATUS_OK;
  });
}

kvz_status kvz_device_get_native_profile(const kvz_device* device, size_t index, kvz_native_profile* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (!has_profile(device, index))
      return fail(KVZ_STATUS_NOT_FOUND, "native profile index is outside the current device");
    if (!kvz::header_ok(out))
      return fail(KVZ_STATUS_INVALID_ARGUMENT,
                  "native profile output is null, too small, or uses an unsupported ABI version");
    const kvz::ProfileRecord& record = device->record.profiles[index];
    // Starts from result_for(out); struct_size is then set to this library's own
    // sizeof(kvz_native_profile) whatever result_for produced.
    kvz_native_profile result = kvz::result_for(out);
    result.struct_size = sizeof(kvz_native_profile);
    // The driver's format and description texts go through copy_text_field into fixed-size fields;
    // the interval numerator and denominator and the format flags are copied unchanged.
    kvz::copy_text_field(result.native_format, record.native_format_text);
    kvz::copy_text_field(result.native_description, record.description_text);
    result.frame_interval_numerator = record.interval_numerator;
    result.frame_interval_denominator = record.interval_denominator;
    result.flags = record.format_flags;
    // The caller's header is checked again right before copy_out, so the copy follows the header
    // as it reads at that moment.
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, result);
    return KVZ_STATUS_OK;
  });
}

kvz_status kvz_device_get_depth_intrinsics(const kvz_device* device, size_t profile_index,
                                           kvz_intrinsics* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (!has_profile(device, profile_index))
      return fail(KVZ_STATUS_NOT_FOUND, "profile index is outside the current device");
    if (!kvz::header_ok(out))
      return fail(KVZ_STATUS_INVALID_ARGUMENT, "intrinsics output is null, too small, or uses an unsupported ABI version");
    kvz_intrinsics result = kvz::result_for(out);
    // A probe failure is returned as is, before the second header check, and nothing is written to
    // out.
    const kvz_status status = kvz::get_probed_intrinsics(device->record.profiles[profile_index], result);
    if (status != KVZ_STATUS_OK) return status;
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, result);
    return KVZ_STATUS_OK;
  });
}

}  // extern "C"
