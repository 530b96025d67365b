/*
 * Keeps the SDK call table that the rest of the application uses. kvz_sdk_calls builds the table
 * of real kvz_ functions once. sdk_calls returns the table in force, and ScopedSdkCalls installs a
 * replacement and later puts back whatever it displaced. A single atomic pointer is the only
 * shared state, and null in it means the real table.
 */
#include "app/sdk/sdk_calls.h"

#include <atomic>

namespace camera_sdk {
namespace {

// Null until a ScopedSdkCalls sets it; it then points at a table the scope's caller owns, which
// has to outlive the scope.
std::atomic<const SdkCalls*> in_force{nullptr};

}  // namespace

const SdkCalls& kvz_sdk_calls() {
  // Built on the first call only; a function-local static is initialised once even when several
  // threads call at the same time.
  static const SdkCalls calls{
      .get_last_error = kvz_get_last_error,
      .set_capture_transport = kvz_set_capture_transport,
      .context_create = kvz_context_create,
      .context_destroy = kvz_context_destroy,
      .context_refresh = kvz_context_refresh,
      .context_set_device_changed_callback = kvz_context_set_device_changed_callback,
      .context_get_device_count = kvz_context_get_device_count,
      .context_get_device_info = kvz_context_get_device_info,
      .context_open_device = kvz_context_open_device,
      .device_release = kvz_device_release,
      .device_get_info = kvz_device_get_info,
      .device_get_profile_count = kvz_device_get_profile_count,
      .device_get_stream_profile = kvz_device_get_stream_profile,
      .device_get_native_profile = kvz_device_get_native_profile,
      .device_get_depth_intrinsics = kvz_device_get_depth_intrinsics,
      .device_get_info_text = kvz_device_get_info_text,
      .device_get_depth_filter_config = kvz_device_get_depth_filter_config,
      .device_set_depth_filter_config = kvz_device_set_depth_filter_config,
      .device_get_exposure_config = kvz_device_get_exposure_config,
      .device_set_exposure_config = kvz_device_set_exposure_config,
      .pipeline_create_with_profiles = kvz_pipeline_create_with_profiles,
      .pipeline_start = kvz_pipeline_start,
      .pipeline_stop = kvz_pipeline_stop,
      .pipeline_destroy = kvz_pipeline_destroy,
      .pipeline_get_statistics = kvz_pipeline_get_statistics,
      .pipeline_wait_for_frameset = kvz_pipeline_wait_for_frameset,
      .pipeline_wait_for_frame = kvz_pipeline_wait_for_frame,
      .frameset_get_frame = kvz_frameset_get_frame,
      .frameset_get_sync_id = kvz_frameset_get_sync_id,
      .frameset_release = kvz_frameset_release,
      .frame_get_info = kvz_frame_get_info,
      .frame_get_sync_metadata = kvz_frame_get_sync_metadata,
      .frame_get_data = kvz_frame_get_data,
      .frame_get_size = kvz_frame_get_size,
      .frame_release = kvz_frame_release,
  };
  return calls;
}

const SdkCalls& sdk_calls() {
  // The acquire load pairs with the release half of the scope's exchange and store, so a thread
  // that sees a replaced pointer also sees that table's entries.
  const SdkCalls* calls = in_force.load(std::memory_order_acquire);
  return calls ? *calls : kvz_sdk_calls();
}

// The exchange hands back the pointer it displaced, which is null when the real table was in
// force.
ScopedSdkCalls::ScopedSdkCalls(const SdkCalls& calls)
    : previous_(in_force.exchange(&calls, std::memory_order_acq_rel)) {}

// Restores exactly what this scope displaced, so nested scopes have to end innermost first.
ScopedSdkCalls::~ScopedSdkCalls() { in_force.store(previous_, std::memory_order_release); }

}  // namespace camera_sdk
