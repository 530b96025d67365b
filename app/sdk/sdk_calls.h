#pragma once
// The SDK functions the application calls, as one table of function
// pointers. The product binds the kvz_ functions; a test swaps in a table
// whose entries refuse, or change the device list between two calls, to
// reach paths a camera cannot be made to take on demand.

#include <kvz/kvz.h>

namespace camera_sdk {

struct SdkCalls {
  const char* (*get_last_error)() = nullptr;
  kvz_status (*set_capture_transport)(const char* name) = nullptr;
  kvz_status (*context_create)(kvz_context** out) = nullptr;
  void (*context_destroy)(kvz_context* context) = nullptr;
  kvz_status (*context_refresh)(kvz_context* context) = nullptr;
  kvz_status (*context_set_device_changed_callback)(kvz_context* context, uint32_t interval_ms,
                                                    kvz_device_changed_callback callback, void* user) = nullptr;
  size_t (*context_get_device_count)(const kvz_context* context) = nullptr;
  kvz_status (*context_get_device_info)(const kvz_context* context, size_t index, kvz_device_info* out) = nullptr;
  kvz_status (*context_open_device)(kvz_context* context, size_t index, kvz_device** out) = nullptr;
  void (*device_release)(kvz_device* device) = nullptr;
  kvz_status (*device_get_info)(const kvz_device* device, kvz_device_info* out) = nullptr;
  size_t (*device_get_profile_count)(const kvz_device* device) = nullptr;
  kvz_status (*device_get_stream_profile)(const kvz_device* device, size_t index, kvz_stream_profile* out) = nullptr;
  kvz_status (*device_get_native_profile)(const kvz_device* device, size_t index, kvz_native_profile* out) = nullptr;
  kvz_status (*device_get_depth_intrinsics)(const kvz_device* device, size_t profile_index,
                                            kvz_intrinsics* out) = nullptr;
  kvz_status (*device_get_info_text)(kvz_device* device, char* buffer, size_t capacity) = nullptr;
  kvz_status (*device_get_depth_filter_config)(kvz_device* device, kvz_depth_filter_config* out) = nullptr;
  kvz_status (*device_set_depth_filter_config)(kvz_device* device, const kvz_depth_filter_config* config) = nullptr;
  kvz_status (*device_get_exposure_config)(kvz_device* device, kvz_exposure_config* out) = nullptr;
  kvz_status (*device_set_exposure_config)(kvz_device* device, const kvz_exposure_config* config) = nullptr;
  // The strict pipeline of a live session and the frames its acquisition
  // thread reads from it.
  kvz_status (*pipeline_create_with_profiles)(kvz_context* context, size_t device_index, size_t primary_profile_index,
                                              size_t left_ir_profile_index, size_t right_ir_profile_index,
                                              const kvz_pipeline_config* config, kvz_pipeline** out) = nullptr;
  kvz_status (*pipeline_start)(kvz_pipeline* pipeline) = nullptr;
  void (*pipeline_stop)(kvz_pipeline* pipeline) = nullptr;
  void (*pipeline_destroy)(kvz_pipeline* pipeline) = nullptr;
  kvz_status (*pipeline_get_statistics)(const kvz_pipeline* pipeline, kvz_pipeline_statistics* out) = nullptr;
  kvz_status (*pipeline_wait_for_frameset)(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frameset** out) = nullptr;
  kvz_status (*pipeline_wait_for_frame)(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frame** out) = nullptr;
  kvz_status (*frameset_get_frame)(const kvz_frameset* frameset, kvz_stream_kind kind, kvz_frame** out) = nullptr;
  uint64_t (*frameset_get_sync_id)(const kvz_frameset* frameset) = nullptr;
  void (*frameset_release)(kvz_frameset* frameset) = nullptr;
  kvz_status (*frame_get_info)(const kvz_frame* frame, kvz_frame_info* out) = nullptr;
  kvz_status (*frame_get_sync_metadata)(const kvz_frame* frame, kvz_frame_sync_metadata* out) = nullptr;
  const void* (*frame_get_data)(const kvz_frame* frame) = nullptr;
  size_t (*frame_get_size)(const kvz_frame* frame) = nullptr;
  void (*frame_release)(kvz_frame* frame) = nullptr;
};

// The kvz_ functions themselves.
const SdkCalls& kvz_sdk_calls();

// The table in force: the kvz_ functions unless a test put another in place.
const SdkCalls& sdk_calls();

// Test seam: puts `calls` in force for its lifetime. Set up before any
// thread uses the SDK, and ended after they are done.
class ScopedSdkCalls {
 public:
  explicit ScopedSdkCalls(const SdkCalls& calls);
  ~ScopedSdkCalls();
  ScopedSdkCalls(const ScopedSdkCalls&) = delete;
  ScopedSdkCalls& operator=(const ScopedSdkCalls&) = delete;

 private:
  const SdkCalls* previous_;
};

}  // namespace camera_sdk
