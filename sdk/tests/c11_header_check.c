/* Compiled as strict C11: the public header must need nothing of C++. */
#include <kvz/kvz.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(kvz_abi_header) == 8, "kvz_abi_header");
_Static_assert(sizeof(kvz_device_info) == 168, "kvz_device_info");
_Static_assert(offsetof(kvz_device_info, control_transport) == 164, "kvz_device_info.control_transport");
_Static_assert(sizeof(kvz_stream_profile) == 32, "kvz_stream_profile");
_Static_assert(sizeof(kvz_native_profile) == 124, "kvz_native_profile");
_Static_assert(sizeof(kvz_intrinsics) == 32, "kvz_intrinsics");
_Static_assert(sizeof(kvz_frame_info) == 88, "kvz_frame_info");
_Static_assert(offsetof(kvz_frame_info, size) == 80, "kvz_frame_info.size");
_Static_assert(sizeof(kvz_frame_sync_metadata) == 24, "kvz_frame_sync_metadata");
_Static_assert(sizeof(kvz_uvc_frame_metadata) == 40, "kvz_uvc_frame_metadata");
_Static_assert(sizeof(kvz_pipeline_config) == 16, "kvz_pipeline_config");
_Static_assert(sizeof(kvz_pipeline_statistics) == 56, "kvz_pipeline_statistics");
_Static_assert(sizeof(kvz_depth_filter_config) == 24, "kvz_depth_filter_config");
_Static_assert(sizeof(kvz_exposure_config) == 24, "kvz_exposure_config");
_Static_assert(sizeof(kvz_firmware_info) == 40, "kvz_firmware_info");
_Static_assert(sizeof(kvz_device_clock) == 40, "kvz_device_clock");
_Static_assert(sizeof(kvz_soc_temperature) == 16, "kvz_soc_temperature");
_Static_assert(sizeof(kvz_imu_sample) == 32, "kvz_imu_sample");
_Static_assert(sizeof(kvz_illumination_config) == 12, "kvz_illumination_config");
_Static_assert(sizeof(kvz_file_service_info) == 64, "kvz_file_service_info");
_Static_assert(offsetof(kvz_file_service_info, hello_u64_136) == 48, "kvz_file_service_info.hello_u64_136");
_Static_assert(sizeof(kvz_image_view) == 40, "kvz_image_view");
_Static_assert(offsetof(kvz_image_view, data) == 24, "kvz_image_view.data");
_Static_assert(sizeof(kvz_temporal_filter_config) == 24, "kvz_temporal_filter_config");
_Static_assert(sizeof(kvz_point_cloud_filter_config) == 20, "kvz_point_cloud_filter_config");
_Static_assert(sizeof(kvz_stereo_calibration) == 792, "kvz_stereo_calibration");
_Static_assert(offsetof(kvz_stereo_calibration, disparity_to_depth) == 664, "kvz_stereo_calibration.q");

int main(void) {
  uint64_t size = 0;
  const uint16_t depth[4] = {0, 500, 1000, 4000};
  uint8_t rgb[12];
  kvz_status status;

  if (kvz_get_abi_version() != KVZ_ABI_VERSION || strcmp(kvz_get_version(), "0.1.0") != 0) {
    fprintf(stderr, "unexpected version\n");
    return 1;
  }
  status = kvz_rgba8_buffer_size(640, 480, 2560, &size);
  if (status != KVZ_STATUS_OK || size != 1228800u) {
    fprintf(stderr, "kvz_rgba8_buffer_size: %s\n", kvz_status_name(status));
    return 1;
  }
  status = kvz_colorize_depth(depth, 4, 500, 4000, KVZ_COLOR_MAP_GRAY, rgb, sizeof rgb);
  if (status != KVZ_STATUS_OK || rgb[0] != 0 || rgb[3] != 255 || rgb[9] != 1) {
    fprintf(stderr, "kvz_colorize_depth: %s\n", kvz_status_name(status));
    return 1;
  }
  status = kvz_check_depth_buffer(NULL, 0, 1, 1);
  if (status != KVZ_STATUS_INVALID_ARGUMENT || kvz_get_last_error()[0] == '\0') {
    fprintf(stderr, "kvz_check_depth_buffer accepted a null buffer\n");
    return 1;
  }
  kvz_temporal_filter_destroy(NULL);
  kvz_point_cloud_filter_destroy(NULL);
  return 0;
}
