// The interface records' sizes and field offsets are part of the ABI: a
// change here breaks every caller built against an older header, so the
// build refuses it.
#include <cstddef>
#include <type_traits>

#include "kvz/kvz.h"

namespace kvz {
namespace {

// Fails the build when a field's offset moves, and the message names the record and the field.
#define KVZ_AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)
// Pins a record's total size. It also requires standard layout, which offsetof needs, and trivial
// copyability, which the boundary's memcpy-based header_ok and copy_out rely on. The shared header
// must sit at offsets 0 and 4.
#define KVZ_RECORD(record, size)                                              \
  static_assert(sizeof(record) == (size), #record " size");                   \
  static_assert(std::is_standard_layout_v<record> && std::is_trivially_copyable_v<record>); \
  KVZ_AT(record, struct_size, 0);                                             \
  KVZ_AT(record, abi_version, 4)

// Every pointer field, such as kvz_image_view's data at 24, is laid out as 8 bytes.
static_assert(sizeof(void*) == 8, "the interface records are laid out for 64-bit hosts");
// The 8-byte header is why every record's first own field sits at offset 8.
static_assert(sizeof(kvz_abi_header) == 8);
// Each enumeration is 4 bytes wide. The transport is signed, which is why
// kvz_control_transport_name checks for negative values.
static_assert(sizeof(kvz_status) == 4 && sizeof(kvz_stream_kind) == 4 && sizeof(kvz_pixel_format) == 4 &&
              sizeof(kvz_control_transport) == 4 && std::is_signed_v<kvz_control_transport>);

// The fixed-size text fields follow from the offsets: serial spans 12 to 43, model 44 to 139,
// backend 140 to 163 and the transport 164 to 167.
KVZ_RECORD(kvz_device_info, 168);
KVZ_AT(kvz_device_info, usb_vendor_id, 8);
KVZ_AT(kvz_device_info, usb_product_id, 10);
KVZ_AT(kvz_device_info, serial, 12);
KVZ_AT(kvz_device_info, model, 44);
KVZ_AT(kvz_device_info, backend, 140);
KVZ_AT(kvz_device_info, control_transport, 164);

// Six 4-byte fields fill bytes 8 to 31, with no padding.
KVZ_RECORD(kvz_stream_profile, 32);
KVZ_AT(kvz_stream_profile, kind, 8);
KVZ_AT(kvz_stream_profile, format, 12);
KVZ_AT(kvz_stream_profile, width, 16);
KVZ_AT(kvz_stream_profile, height, 20);
KVZ_AT(kvz_stream_profile, fps, 24);
KVZ_AT(kvz_stream_profile, stride_bytes, 28);

// native_format spans bytes 8 to 47 and native_description bytes 48 to 111.
KVZ_RECORD(kvz_native_profile, 124);
KVZ_AT(kvz_native_profile, native_format, 8);
KVZ_AT(kvz_native_profile, native_description, 48);
KVZ_AT(kvz_native_profile, frame_interval_numerator, 112);
KVZ_AT(kvz_native_profile, frame_interval_denominator, 116);
KVZ_AT(kvz_native_profile, flags, 120);

// After the header come width, height, fx, fy, cx and cy, the same order as the firmware's
// parameter 2 reply.
KVZ_RECORD(kvz_intrinsics, 32);
KVZ_AT(kvz_intrinsics, width, 8);
KVZ_AT(kvz_intrinsics, height, 12);
KVZ_AT(kvz_intrinsics, fx, 16);
KVZ_AT(kvz_intrinsics, fy, 20);
KVZ_AT(kvz_intrinsics, cx, 24);
KVZ_AT(kvz_intrinsics, cy, 28);

// The nested profile fills bytes 8 to 39, exactly the 32-byte size pinned for kvz_stream_profile,
// so frame_number follows at 40.
KVZ_RECORD(kvz_frame_info, 88);
KVZ_AT(kvz_frame_info, profile, 8);
KVZ_AT(kvz_frame_info, frame_number, 40);
KVZ_AT(kvz_frame_info, host_timestamp_ns, 48);
KVZ_AT(kvz_frame_info, timestamp_us, 56);
KVZ_AT(kvz_frame_info, sequence, 64);
KVZ_AT(kvz_frame_info, sequence_gap, 68);
KVZ_AT(kvz_frame_info, discontinuity, 72);
KVZ_AT(kvz_frame_info, reserved, 76);
KVZ_AT(kvz_frame_info, size, 80);

// The 8-byte device timestamp at offset 8 stays 8-aligned.
KVZ_RECORD(kvz_frame_sync_metadata, 24);
KVZ_AT(kvz_frame_sync_metadata, device_timestamp, 8);
KVZ_AT(kvz_frame_sync_metadata, clock_hz, 16);
KVZ_AT(kvz_frame_sync_metadata, flags, 20);

// pts at 8 is 8 bytes wide; the fields that follow are 4 or 2 bytes each, with scr_sof and
// reserved sharing 32 to 35.
KVZ_RECORD(kvz_uvc_frame_metadata, 40);
KVZ_AT(kvz_uvc_frame_metadata, pts, 8);
KVZ_AT(kvz_uvc_frame_metadata, pts_raw, 16);
KVZ_AT(kvz_uvc_frame_metadata, scr_stc, 20);
KVZ_AT(kvz_uvc_frame_metadata, clock_hz, 24);
KVZ_AT(kvz_uvc_frame_metadata, sequence, 28);
KVZ_AT(kvz_uvc_frame_metadata, scr_sof, 32);
KVZ_AT(kvz_uvc_frame_metadata, reserved, 34);
KVZ_AT(kvz_uvc_frame_metadata, flags, 36);

// Two 4-byte fields after the header make 16 bytes in all.
KVZ_RECORD(kvz_pipeline_config, 16);
KVZ_AT(kvz_pipeline_config, primary_kind, 8);
KVZ_AT(kvz_pipeline_config, queue_depth, 12);

// Six 8-byte counters fill bytes 8 to 55.
KVZ_RECORD(kvz_pipeline_statistics, 56);
KVZ_AT(kvz_pipeline_statistics, framesets_completed, 8);
KVZ_AT(kvz_pipeline_statistics, rejected, 16);
KVZ_AT(kvz_pipeline_statistics, repeated, 24);
KVZ_AT(kvz_pipeline_statistics, duplicate, 32);
KVZ_AT(kvz_pipeline_statistics, queue_overflow, 40);
KVZ_AT(kvz_pipeline_statistics, discarded_at_stop, 48);

// Bytes 8 to 23 mirror the firmware's 16-byte parameter 5 payload: three floats, then the Q4 delta
// and a reserved u16.
KVZ_RECORD(kvz_depth_filter_config, 24);
KVZ_AT(kvz_depth_filter_config, confidence_threshold, 8);
KVZ_AT(kvz_depth_filter_config, minimum_depth_mm, 12);
KVZ_AT(kvz_depth_filter_config, maximum_depth_mm, 16);
KVZ_AT(kvz_depth_filter_config, spatial_filter_delta_q4, 20);
KVZ_AT(kvz_depth_filter_config, reserved, 22);

// Bytes 8 to 23 mirror the firmware's 16-byte parameter 6 payload, reserved bytes included, at the
// same relative offsets.
KVZ_RECORD(kvz_exposure_config, 24);
KVZ_AT(kvz_exposure_config, ae_enabled, 8);
KVZ_AT(kvz_exposure_config, ae_setpoint, 9);
KVZ_AT(kvz_exposure_config, reserved0, 10);
KVZ_AT(kvz_exposure_config, shutter_us, 12);
KVZ_AT(kvz_exposure_config, again_x100, 16);
KVZ_AT(kvz_exposure_config, dgain_x100, 18);
KVZ_AT(kvz_exposure_config, ispgain_x100, 20);
KVZ_AT(kvz_exposure_config, reserved1, 22);

// reply_bytes_0_15 spans bytes 8 to 23, and the named fields that follow keep their reply offsets
// in their names.
KVZ_RECORD(kvz_firmware_info, 40);
KVZ_AT(kvz_firmware_info, reply_bytes_0_15, 8);
KVZ_AT(kvz_firmware_info, reply_u32_16, 24);
KVZ_AT(kvz_firmware_info, reply_u16_20, 28);
KVZ_AT(kvz_firmware_info, reply_u8_22, 30);
KVZ_AT(kvz_firmware_info, reserved0, 31);
KVZ_AT(kvz_firmware_info, reply_u32_24, 32);
KVZ_AT(kvz_firmware_info, reserved1, 36);

// reply_bytes spans 16 bytes (8 to 23), the size of the firmware's parameter 7 reply, followed by
// two 8-byte host times.
KVZ_RECORD(kvz_device_clock, 40);
KVZ_AT(kvz_device_clock, reply_bytes, 8);
KVZ_AT(kvz_device_clock, host_before_ns, 24);
KVZ_AT(kvz_device_clock, host_after_ns, 32);

// One float follows the header, padded to 16 bytes by the reserved field.
KVZ_RECORD(kvz_soc_temperature, 16);
KVZ_AT(kvz_soc_temperature, degrees_celsius, 8);
KVZ_AT(kvz_soc_temperature, reserved, 12);

// values spans bytes 8 to 31.
KVZ_RECORD(kvz_imu_sample, 32);
KVZ_AT(kvz_imu_sample, values, 8);

// The two switch bytes at 8 and 9 match the first two bytes of the firmware's parameter 8 reply.
KVZ_RECORD(kvz_illumination_config, 12);
KVZ_AT(kvz_illumination_config, switches, 8);
KVZ_AT(kvz_illumination_config, reserved, 10);

// The fields carry their source offsets in their names; the u64 at 48 stays 8-aligned.
KVZ_RECORD(kvz_file_service_info, 64);
KVZ_AT(kvz_file_service_info, hello_u32_100, 8);
KVZ_AT(kvz_file_service_info, max_chunk_bytes, 12);
KVZ_AT(kvz_file_service_info, hello_bytes_108, 16);
KVZ_AT(kvz_file_service_info, hello_u32_124, 32);
KVZ_AT(kvz_file_service_info, hello_u16_128, 36);
KVZ_AT(kvz_file_service_info, hello_u8_130, 38);
KVZ_AT(kvz_file_service_info, hello_u32_132, 40);
KVZ_AT(kvz_file_service_info, hello_u64_136, 48);
KVZ_AT(kvz_file_service_info, hello_u32_144, 56);
KVZ_AT(kvz_file_service_info, hello_u16_148, 60);
KVZ_AT(kvz_file_service_info, hello_u8_150, 62);

// data at 24 is pointer-aligned, and size_bytes at 32 closes the 40 bytes.
KVZ_RECORD(kvz_image_view, 40);
KVZ_AT(kvz_image_view, format, 8);
KVZ_AT(kvz_image_view, width, 12);
KVZ_AT(kvz_image_view, height, 16);
KVZ_AT(kvz_image_view, stride_bytes, 20);
KVZ_AT(kvz_image_view, data, 24);
KVZ_AT(kvz_image_view, size_bytes, 32);

// alpha at 16 is 4 bytes, and the two u16 fields that follow end the record at 24.
KVZ_RECORD(kvz_temporal_filter_config, 24);
KVZ_AT(kvz_temporal_filter_config, width, 8);
KVZ_AT(kvz_temporal_filter_config, height, 12);
KVZ_AT(kvz_temporal_filter_config, alpha, 16);
KVZ_AT(kvz_temporal_filter_config, delta_mm, 20);
KVZ_AT(kvz_temporal_filter_config, hold_frames, 22);

// Three 4-byte fields follow the header, making 20 bytes with no tail padding.
KVZ_RECORD(kvz_point_cloud_filter_config, 20);
KVZ_AT(kvz_point_cloud_filter_config, decimation, 8);
KVZ_AT(kvz_point_cloud_filter_config, flags, 12);
KVZ_AT(kvz_point_cloud_filter_config, depth_scale, 16);

// The offsets give each matrix's span: 72 bytes for each camera matrix and for the rotation, 32
// for each distortion, 24 for the translation, 96 for each projection and 128 for
// disparity_to_depth, ending at 792.
KVZ_RECORD(kvz_stereo_calibration, 792);
KVZ_AT(kvz_stereo_calibration, source_width, 8);
KVZ_AT(kvz_stereo_calibration, source_height, 12);
KVZ_AT(kvz_stereo_calibration, rectified_width, 16);
KVZ_AT(kvz_stereo_calibration, rectified_height, 20);
KVZ_AT(kvz_stereo_calibration, left_camera_matrix, 24);
KVZ_AT(kvz_stereo_calibration, left_distortion, 96);
KVZ_AT(kvz_stereo_calibration, right_camera_matrix, 128);
KVZ_AT(kvz_stereo_calibration, right_distortion, 200);
KVZ_AT(kvz_stereo_calibration, stereo_rotation, 232);
KVZ_AT(kvz_stereo_calibration, stereo_translation, 304);
KVZ_AT(kvz_stereo_calibration, left_rectification, 328);
KVZ_AT(kvz_stereo_calibration, right_rectification, 400);
KVZ_AT(kvz_stereo_calibration, left_projection, 472);
KVZ_AT(kvz_stereo_calibration, right_projection, 568);
KVZ_AT(kvz_stereo_calibration, disparity_to_depth, 664);

#undef KVZ_RECORD
#undef KVZ_AT

}  // namespace
}  // namespace kvz
