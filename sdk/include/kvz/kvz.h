/*
 * kvz: the camera SDK of the Lumiquart R7X2 stereo depth camera.
 *
 * A flat C interface: functions prefixed kvz_, opaque handles, records that
 * the caller allocates and the SDK fills, 32-bit status codes and a
 * per-thread last-error text.
 *
 * Every record begins with struct_size and abi_version (a kvz_abi_header).
 * The caller sets struct_size to the size it allocated (at least the
 * record's size here) and abi_version to KVZ_ABI_VERSION; the SDK reads and
 * writes only the record's own size and leaves struct_size as it was.
 *
 * A function that returns a status other than KVZ_STATUS_OK leaves a text in
 * kvz_get_last_error() of the calling thread. Successful calls never clear
 * that text, so read it only right after a failure.
 *
 * All records are little-endian x86-64 layouts; sizes and offsets are part
 * of the interface.
 */
#ifndef KVZ_KVZ_H
#define KVZ_KVZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KVZ_NOEXCEPT noexcept
extern "C" {
#else
#define KVZ_NOEXCEPT
#endif

#define KVZ_API __attribute__((visibility("default")))

/* The interface version that every record's abi_version must carry. */
#define KVZ_ABI_VERSION 1u
/* Bytes of each thread's last-error buffer, including the closing NUL. */
#define KVZ_LAST_ERROR_CAPACITY 512u

/* ---- Status codes and enumerations ------------------------------------ */

typedef uint32_t kvz_status;
enum {
  KVZ_STATUS_OK = 0,
  KVZ_STATUS_INVALID_ARGUMENT = 1,
  KVZ_STATUS_NOT_FOUND = 2,
  KVZ_STATUS_UNSUPPORTED = 3,
  KVZ_STATUS_BUSY = 4,
  KVZ_STATUS_TIMEOUT = 5,
  KVZ_STATUS_IO_ERROR = 6,
  KVZ_STATUS_PROTOCOL_ERROR = 7,
  KVZ_STATUS_BUFFER_TOO_SMALL = 8,
  KVZ_STATUS_INTERNAL_ERROR = 9
};

/* Stream kinds; the numbers double as the application's stream ids. */
typedef uint32_t kvz_stream_kind;
enum {
  KVZ_STREAM_KIND_DEPTH = 1,
  KVZ_STREAM_KIND_LEFT_IR = 2,
  KVZ_STREAM_KIND_RIGHT_IR = 3,
  KVZ_STREAM_KIND_PSEUDO_COLOR = 4
};

/* 0 is a format the SDK does not know. */
typedef uint32_t kvz_pixel_format;
enum {
  KVZ_PIXEL_FORMAT_UNKNOWN = 0,
  KVZ_PIXEL_FORMAT_DEPTH16_LE = 1,
  KVZ_PIXEL_FORMAT_MJPEG_GRAY8 = 2,
  KVZ_PIXEL_FORMAT_RGB24 = 3,
  KVZ_PIXEL_FORMAT_GRAY8 = 4,
  KVZ_PIXEL_FORMAT_RGBA8 = 5,
  KVZ_PIXEL_FORMAT_MJPEG_RGB = 6
};

/* How the SDK reaches a camera's vendor control. HID is reserved. */
typedef int32_t kvz_control_transport;
enum {
  KVZ_CONTROL_TRANSPORT_UNAVAILABLE = 0,
  KVZ_CONTROL_TRANSPORT_HID = 1,
  KVZ_CONTROL_TRANSPORT_UVC_VENDOR = 2
};

/* The process-wide capture-transport setting. */
typedef uint32_t kvz_capture_transport;
enum {
  KVZ_CAPTURE_TRANSPORT_AUTO = 0,
  KVZ_CAPTURE_TRANSPORT_NCM = 1,
  KVZ_CAPTURE_TRANSPORT_UVC = 2
};

/* Colour maps of the host depth utilities. */
typedef uint32_t kvz_color_map;
enum {
  KVZ_COLOR_MAP_GRAY = 0,
  KVZ_COLOR_MAP_TURBO = 1,
  KVZ_COLOR_MAP_VIRIDIS = 2,
  KVZ_COLOR_MAP_MAGMA = 3
};

/* ---- Handles ----------------------------------------------------------- */

typedef struct kvz_context kvz_context;
typedef struct kvz_device kvz_device;
typedef struct kvz_stream kvz_stream;
typedef struct kvz_frame kvz_frame;
typedef struct kvz_frameset kvz_frameset;
typedef struct kvz_pipeline kvz_pipeline;
typedef struct kvz_point_cloud_filter kvz_point_cloud_filter;
typedef struct kvz_temporal_filter kvz_temporal_filter;

/* ---- Records ----------------------------------------------------------- */

/* The first 8 bytes of every record, in both directions. */
typedef struct kvz_abi_header {
  uint32_t struct_size;
  uint32_t abi_version;
} kvz_abi_header;

/* One enumerated camera (168 bytes). Texts are NUL-terminated and padded. */
typedef struct kvz_device_info {
  uint32_t struct_size;
  uint32_t abi_version;
  uint16_t usb_vendor_id;
  uint16_t usb_product_id;
  char serial[32];
  char model[96];
  char backend[24];
  kvz_control_transport control_transport;
} kvz_device_info;

/* One stream profile of a device (32 bytes). */
typedef struct kvz_stream_profile {
  uint32_t struct_size;
  uint32_t abi_version;
  kvz_stream_kind kind;
  kvz_pixel_format format;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t stride_bytes; /* 2 x width for DEPTH16_LE, otherwise 0 */
} kvz_stream_profile;

/* The driver's view of a stream profile (124 bytes). */
typedef struct kvz_native_profile {
  uint32_t struct_size;
  uint32_t abi_version;
  char native_format[40];
  char native_description[64];
  uint32_t frame_interval_numerator;
  uint32_t frame_interval_denominator;
  uint32_t flags; /* bit 0 compressed format, bit 1 emulated format */
} kvz_native_profile;

/* Pinhole intrinsics of a Depth16 image, in pixels (32 bytes). */
typedef struct kvz_intrinsics {
  uint32_t struct_size;
  uint32_t abi_version;
  uint32_t width;
  uint32_t height;
  float fx;
  float fy;
  float cx;
  float cy;
} kvz_intrinsics;

/* What a frame is (88 bytes). */
typedef struct kvz_frame_info {
  uint32_t struct_size;
  uint32_t abi_version;
  kvz_stream_profile profile;
  uint64_t frame_number;      /* 1 for a stream's first frame */
  int64_t host_timestamp_ns;  /* host monotonic clock */
  uint64_t timestamp_us;      /* device time */
  uint32_t sequence;          /* the driver's buffer sequence */
  uint32_t sequence_gap;      /* frames missing before this one */
  uint32_t discontinuity;     /* 1 when sequence_gap is not 0 */
  uint32_t reserved;
  uint64_t size;              /* payload bytes */
} kvz_frame_info;

/* The device time stamp shared by the frames of one exposure (24 bytes). */
typedef struct kvz_frame_sync_metadata {
  uint32_t struct_size;
  uint32_t abi_version;
  uint64_t device_timestamp;
  uint32_t clock_hz;
  uint32_t flags; /* bit 0 present, bit 1 repeats the previous frame's */
} kvz_frame_sync_metadata;

/* The UVC clock entry of a frame (40 bytes). */
typedef struct kvz_uvc_frame_metadata {
  uint32_t struct_size;
  uint32_t abi_version;
  uint64_t pts;
  uint32_t pts_raw;
  uint32_t scr_stc;
  uint32_t clock_hz;
  uint32_t sequence;
  uint16_t scr_sof;
  uint16_t reserved;
  uint32_t flags; /* bit 0 new, bit 1 repeated, bits 2 and 3 PTS and SCR present */
} kvz_uvc_frame_metadata;

/* Strict pipeline settings (16 bytes). */
typedef struct kvz_pipeline_config {
  uint32_t struct_size;
  uint32_t abi_version;
  kvz_stream_kind primary_kind; /* DEPTH or PSEUDO_COLOR */
  uint32_t queue_depth;         /* 1 to 64 */
} kvz_pipeline_config;

/* Strict pipeline counters, never reset (56 bytes). */
typedef struct kvz_pipeline_statistics {
  uint32_t struct_size;
  uint32_t abi_version;
  uint64_t framesets_completed;
  uint64_t rejected;
  uint64_t repeated;
  uint64_t duplicate;
  uint64_t queue_overflow;
  uint64_t discarded_at_stop;
} kvz_pipeline_statistics;

/* The camera's runtime depth filter (24 bytes). */
typedef struct kvz_depth_filter_config {
  uint32_t struct_size;
  uint32_t abi_version;
  float confidence_threshold;       /* 0 to 1 */
  float minimum_depth_mm;           /* 0 switches the minimum off */
  float maximum_depth_mm;           /* 0 switches the maximum off */
  uint16_t spatial_filter_delta_q4; /* four fractional bits */
  uint16_t reserved;
} kvz_depth_filter_config;

/* The camera's exposure (24 bytes). Gains are in hundredths. */
typedef struct kvz_exposure_config {
  uint32_t struct_size;
  uint32_t abi_version;
  uint8_t ae_enabled;
  uint8_t ae_setpoint;
  uint16_t reserved0;
  uint32_t shutter_us;
  uint16_t again_x100;
  uint16_t dgain_x100;
  uint16_t ispgain_x100;
  uint16_t reserved1;
} kvz_exposure_config;

/* The camera's firmware reply, copied unchanged (40 bytes). The field names
 * give the byte offsets within the device's reply. */
typedef struct kvz_firmware_info {
  uint32_t struct_size;
  uint32_t abi_version;
  uint8_t reply_bytes_0_15[16];
  uint32_t reply_u32_16;
  uint16_t reply_u16_20;
  uint8_t reply_u8_22;
  uint8_t reserved0;
  uint32_t reply_u32_24;
  uint32_t reserved1;
} kvz_firmware_info;

/* One sample of the device clock, bracketed by host clock readings (40 bytes). */
typedef struct kvz_device_clock {
  uint32_t struct_size;
  uint32_t abi_version;
  uint8_t reply_bytes[16];
  int64_t host_before_ns;
  int64_t host_after_ns;
} kvz_device_clock;

/* (16 bytes) */
typedef struct kvz_soc_temperature {
  uint32_t struct_size;
  uint32_t abi_version;
  float degrees_celsius;
  uint32_t reserved;
} kvz_soc_temperature;

/* The six values of one IMU reply, in the device's order (32 bytes). */
typedef struct kvz_imu_sample {
  uint32_t struct_size;
  uint32_t abi_version;
  float values[6];
} kvz_imu_sample;

/* (12 bytes) */
typedef struct kvz_illumination_config {
  uint32_t struct_size;
  uint32_t abi_version;
  uint8_t switches[2]; /* each 0 or 1 */
  uint16_t reserved;
} kvz_illumination_config;

/* The file service's HELLO information (64 bytes). Only max_chunk_bytes has a
 * meaning to the host; the other values are copied from the reply, and their
 * names give their byte offsets within it. */
typedef struct kvz_file_service_info {
  uint32_t struct_size;
  uint32_t abi_version;
  uint32_t hello_u32_100;
  uint32_t max_chunk_bytes; /* largest CHUNK payload; 0: no limit stated */
  uint8_t hello_bytes_108[16];
  uint32_t hello_u32_124;
  uint16_t hello_u16_128;
  uint8_t hello_u8_130;
  uint8_t reserved0;
  uint32_t hello_u32_132;
  uint32_t reserved1;
  uint64_t hello_u64_136;
  uint32_t hello_u32_144;
  uint16_t hello_u16_148;
  uint8_t hello_u8_150;
  uint8_t reserved2;
} kvz_file_service_info;

/* An 8-bit image in caller memory (40 bytes). */
typedef struct kvz_image_view {
  uint32_t struct_size;
  uint32_t abi_version;
  kvz_pixel_format format; /* GRAY8 or RGBA8 */
  uint32_t width;
  uint32_t height;
  uint32_t stride_bytes;
  void* data;
  uint64_t size_bytes;     /* bytes available at data */
} kvz_image_view;

/* (24 bytes) */
typedef struct kvz_temporal_filter_config {
  uint32_t struct_size;
  uint32_t abi_version;
  uint32_t width;
  uint32_t height;
  float alpha;          /* weight of the new value, 0 to 1 */
  uint16_t delta_mm;    /* largest change that is still smoothed */
  uint16_t hold_frames; /* frames a lost pixel keeps its last value */
} kvz_temporal_filter_config;

/* Point-cloud filter flags. */
enum {
  /* Skipped and invalid points become (0, 0, 0) instead of NaN. */
  KVZ_POINT_CLOUD_ZERO_INVALID = 1u
};

/* (20 bytes) */
typedef struct kvz_point_cloud_filter_config {
  uint32_t struct_size;
  uint32_t abi_version;
  uint32_t decimation; /* keep columns and rows that are multiples of it */
  uint32_t flags;      /* 0 or KVZ_POINT_CLOUD_ZERO_INVALID */
  float depth_scale;   /* millimetres per depth unit */
} kvz_point_cloud_filter_config;

/* The camera's stereo calibration (792 bytes); matrices are row-major. */
typedef struct kvz_stereo_calibration {
  uint32_t struct_size;
  uint32_t abi_version;
  uint32_t source_width;
  uint32_t source_height;
  uint32_t rectified_width;
  uint32_t rectified_height;
  double left_camera_matrix[9];
  double left_distortion[4];
  double right_camera_matrix[9];
  double right_distortion[4];
  double stereo_rotation[9];
  double stereo_translation[3];
  double left_rectification[9];
  double right_rectification[9];
  double left_projection[12];
  double right_projection[12];
  double disparity_to_depth[16];
} kvz_stereo_calibration;

/* ---- Callbacks --------------------------------------------------------- */

/* Device changes seen by the device monitor. Each array holds count records
 * (null when the count is 0) and is valid only during the call. */
typedef void (*kvz_device_changed_callback)(const kvz_device_info* removed, size_t removed_count,
                                            const kvz_device_info* added, size_t added_count,
                                            void* user);

/* Transfer progress, on the calling thread. */
typedef void (*kvz_progress_callback)(uint64_t bytes_done, uint64_t bytes_total, void* user);

/* ---- Library information ------------------------------------------------ */

/* KVZ_ABI_VERSION. */
KVZ_API uint32_t kvz_get_abi_version(void) KVZ_NOEXCEPT;
/* "0.1.0" */
KVZ_API const char* kvz_get_version(void) KVZ_NOEXCEPT;
/* The calling thread's last failure text; never null. */
KVZ_API const char* kvz_get_last_error(void) KVZ_NOEXCEPT;
/* Static names; "UNKNOWN" for values outside the enumeration. */
KVZ_API const char* kvz_status_name(uint32_t status) KVZ_NOEXCEPT;
KVZ_API const char* kvz_stream_kind_name(uint32_t kind) KVZ_NOEXCEPT;
KVZ_API const char* kvz_pixel_format_name(uint32_t format) KVZ_NOEXCEPT;
KVZ_API const char* kvz_control_transport_name(int32_t transport) KVZ_NOEXCEPT;

/* ---- Host depth-image utilities ------------------------------------------
 * Depth values are u16 millimetres; 0 means no measurement. Counts and
 * capacities are numbers of elements (u16 values, or bytes for RGB output). */

/* Bytes of an RGBA8 image whose last row is not padded. */
KVZ_API kvz_status kvz_rgba8_buffer_size(uint32_t width, uint32_t height, uint32_t stride_bytes,
                                         uint64_t* out_size) KVZ_NOEXCEPT;
/* Colours GRAY8 or RGBA8 levels (first byte of each pixel) into RGBA8. */
KVZ_API kvz_status kvz_apply_color_map(const kvz_image_view* input, uint32_t map,
                                       const kvz_image_view* output) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_check_depth_buffer(const uint16_t* depth, size_t count, uint32_t width,
                                          uint32_t height) KVZ_NOEXCEPT;
/* Packed RGB, 3 bytes per value; near is bright. */
KVZ_API kvz_status kvz_colorize_depth(const uint16_t* depth, size_t count, uint16_t near_mm,
                                      uint16_t far_mm, uint32_t map, uint8_t* rgb,
                                      size_t rgb_capacity) KVZ_NOEXCEPT;
/* Keeps values within [minimum_mm, maximum_mm] (maximum 0: no upper bound).
 * output may be input itself. */
KVZ_API kvz_status kvz_depth_threshold(const uint16_t* input, size_t count, uint16_t minimum_mm,
                                       uint16_t maximum_mm, uint16_t* output,
                                       size_t output_capacity) KVZ_NOEXCEPT;
/* Edge-preserving median of the 8 neighbours; output must not overlap input. */
KVZ_API kvz_status kvz_depth_spatial_filter(const uint16_t* input, uint32_t width, uint32_t height,
                                            uint16_t delta_mm, uint16_t* output,
                                            size_t output_capacity) KVZ_NOEXCEPT;
/* Fills interior holes from their four direct neighbours; no overlap. */
KVZ_API kvz_status kvz_depth_hole_fill(const uint16_t* input, uint32_t width, uint32_t height,
                                       uint16_t delta_mm, uint16_t* output,
                                       size_t output_capacity) KVZ_NOEXCEPT;
/* On failure *out is left as it was. */
KVZ_API kvz_status kvz_temporal_filter_create(const kvz_temporal_filter_config* config,
                                              kvz_temporal_filter** out) KVZ_NOEXCEPT;
/* output may be input itself. */
KVZ_API kvz_status kvz_temporal_filter_apply(kvz_temporal_filter* filter, const uint16_t* input,
                                             size_t count, uint16_t* output,
                                             size_t output_capacity) KVZ_NOEXCEPT;
KVZ_API void kvz_temporal_filter_reset(kvz_temporal_filter* filter) KVZ_NOEXCEPT;
KVZ_API void kvz_temporal_filter_destroy(kvz_temporal_filter* filter) KVZ_NOEXCEPT;

/* ---- Point clouds --------------------------------------------------------
 * Points are three floats (x right, y down, z forward) in metres, one per
 * depth pixel, row by row. count is the number of depth values and
 * point_capacity the number of points the array holds. */

/* Intrinsics of a crop of the image scaled to an output size. */
KVZ_API kvz_status kvz_intrinsics_adjust(const kvz_intrinsics* input, uint32_t crop_x,
                                         uint32_t crop_y, uint32_t crop_width,
                                         uint32_t crop_height, uint32_t output_width,
                                         uint32_t output_height,
                                         kvz_intrinsics* output) KVZ_NOEXCEPT;
/* Invalid depths (0, 65535) give NaN points. */
KVZ_API kvz_status kvz_point_cloud_generate(const uint16_t* depth, size_t count,
                                            const kvz_intrinsics* intrinsics, float* points,
                                            size_t point_capacity) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_point_cloud_filter_create(const kvz_point_cloud_filter_config* config,
                                                 kvz_point_cloud_filter** out) KVZ_NOEXCEPT;
/* Keeps a per-pixel ray table between calls while the intrinsics stay equal. */
KVZ_API kvz_status kvz_point_cloud_filter_apply(kvz_point_cloud_filter* filter,
                                                const uint16_t* depth, size_t count,
                                                const kvz_intrinsics* intrinsics, float* points,
                                                size_t point_capacity) KVZ_NOEXCEPT;
KVZ_API void kvz_point_cloud_filter_reset(kvz_point_cloud_filter* filter) KVZ_NOEXCEPT;
KVZ_API void kvz_point_cloud_filter_destroy(kvz_point_cloud_filter* filter) KVZ_NOEXCEPT;

/* ---- Contexts and devices -----------------------------------------------
 * A context is a snapshot of the cameras attached when it was created or
 * last refreshed. A device handle is a private copy of one camera's record:
 * it stays valid after the context is refreshed or destroyed. */

/* Enumerates the cameras (and probes each one's calibration). */
KVZ_API kvz_status kvz_context_create(kvz_context** out) KVZ_NOEXCEPT;
KVZ_API void kvz_context_destroy(kvz_context* context) KVZ_NOEXCEPT;
/* Replaces the snapshot; on failure the old one stays. */
KVZ_API kvz_status kvz_context_refresh(kvz_context* context) KVZ_NOEXCEPT;
/* The device monitor: every interval_ms (at least 20) a thread of the
 * context enumerates again, makes the result the snapshot and calls callback
 * with the cameras that went away and those that appeared or changed; a
 * pass with no difference calls nothing. The callback runs on that thread
 * with no SDK lock held and may call any SDK function, this one included,
 * but must not destroy the context. A null callback (any interval) stops the
 * monitor; so does kvz_context_destroy. A callback still running while the
 * context is destroyed cannot start a new monitor: the call answers
 * KVZ_STATUS_BUSY. */
KVZ_API kvz_status kvz_context_set_device_changed_callback(kvz_context* context, uint32_t interval_ms,
                                                           kvz_device_changed_callback callback,
                                                           void* user) KVZ_NOEXCEPT;
KVZ_API size_t kvz_context_get_device_count(const kvz_context* context) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_context_get_device_info(const kvz_context* context, size_t index,
                                               kvz_device_info* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_context_open_device(kvz_context* context, size_t index,
                                           kvz_device** out) KVZ_NOEXCEPT;
/* The serial is compared byte by byte (letter case matters). */
KVZ_API kvz_status kvz_context_open_device_by_serial(kvz_context* context, const char* serial,
                                                     kvz_device** out) KVZ_NOEXCEPT;

KVZ_API void kvz_device_release(kvz_device* device) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_info(const kvz_device* device, kvz_device_info* out) KVZ_NOEXCEPT;
/* Profiles in profile order: depth, pseudo colour, left IR, right IR;
 * smaller sizes first within a function. */
KVZ_API size_t kvz_device_get_profile_count(const kvz_device* device) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_stream_profile(const kvz_device* device, size_t index,
                                                 kvz_stream_profile* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_native_profile(const kvz_device* device, size_t index,
                                                 kvz_native_profile* out) KVZ_NOEXCEPT;
/* The calibration probed at enumeration, for Depth16 profiles of the
 * calibrated size; otherwise the probe's failure. */
KVZ_API kvz_status kvz_device_get_depth_intrinsics(const kvz_device* device, size_t profile_index,
                                                   kvz_intrinsics* out) KVZ_NOEXCEPT;

/* ---- Device settings -------------------------------------------------------
 * Vendor-control requests to the camera, addressed through its first
 * Depth16 profile (KVZ_STATUS_UNSUPPORTED when it has none). Each call
 * talks to the camera; requests to one camera are serialised. */

KVZ_API kvz_status kvz_device_get_depth_filter_config(kvz_device* device,
                                                      kvz_depth_filter_config* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_set_depth_filter_config(kvz_device* device,
                                                      const kvz_depth_filter_config* config) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_exposure_config(kvz_device* device,
                                                  kvz_exposure_config* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_set_exposure_config(kvz_device* device,
                                                  const kvz_exposure_config* config) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_firmware_info(kvz_device* device, kvz_firmware_info* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_clock(kvz_device* device, kvz_device_clock* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_soc_temperature(kvz_device* device,
                                                  kvz_soc_temperature* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_imu_sample(kvz_device* device, kvz_imu_sample* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_get_illumination(kvz_device* device,
                                               kvz_illumination_config* out) KVZ_NOEXCEPT;
/* Writes both switches, then reads them back. */
KVZ_API kvz_status kvz_device_set_illumination(kvz_device* device,
                                               const kvz_illumination_config* config) KVZ_NOEXCEPT;

/* ---- Capture transport, native streams and frames ------------------------
 * A stream reads one profile of one device through its video node; a frame
 * is reference counted and read-only. Stream calls on one stream come from
 * one thread at a time. */

/* "auto" or "" (0), "ncm" (1), "uvc" (2); nothing else in the SDK reads it. */
KVZ_API kvz_status kvz_set_capture_transport(const char* name) KVZ_NOEXCEPT;
KVZ_API uint32_t kvz_get_capture_transport(void) KVZ_NOEXCEPT;

/* The device's first profile equal in kind, format, width, height and fps
 * (stride_bytes is ignored). Nothing is opened until kvz_stream_start. */
KVZ_API kvz_status kvz_device_open_stream(kvz_device* device, const kvz_stream_profile* profile,
                                          kvz_stream** out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_device_open_stream_by_index(kvz_device* device, size_t index,
                                                   kvz_stream** out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_stream_start(kvz_stream* stream) KVZ_NOEXCEPT;
/* KVZ_STATUS_TIMEOUT when no frame arrived in time; a stream that stopped
 * delivering is restarted by these reads (2, 4, 8, 16, then every 30 s). */
KVZ_API kvz_status kvz_stream_read_frame(kvz_stream* stream, uint32_t timeout_ms,
                                         kvz_frame** out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_stream_stop(kvz_stream* stream) KVZ_NOEXCEPT;
/* Stops the stream and frees it; null does nothing. */
KVZ_API void kvz_stream_destroy(kvz_stream* stream) KVZ_NOEXCEPT;

KVZ_API kvz_status kvz_frame_get_info(const kvz_frame* frame, kvz_frame_info* out) KVZ_NOEXCEPT;
/* KVZ_STATUS_UNSUPPORTED when the frame carries no device time stamp. Device
 * time stamps at 48 MHz wrap about every 89.5 s: they are not unique over a
 * session. */
KVZ_API kvz_status kvz_frame_get_sync_metadata(const kvz_frame* frame,
                                               kvz_frame_sync_metadata* out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_frame_get_uvc_metadata(const kvz_frame* frame,
                                              kvz_uvc_frame_metadata* out) KVZ_NOEXCEPT;
/* Null for an empty payload. Depth16 payloads are packed (2 x width per row). */
KVZ_API const void* kvz_frame_get_data(const kvz_frame* frame) KVZ_NOEXCEPT;
KVZ_API size_t kvz_frame_get_size(const kvz_frame* frame) KVZ_NOEXCEPT;
/* Drops one reference; null does nothing. */
KVZ_API void kvz_frame_release(kvz_frame* frame) KVZ_NOEXCEPT;

/* ---- Strict pipeline -------------------------------------------------------
 * Three streams of one camera (a primary DEPTH or PSEUDO_COLOR stream, left
 * and right IR) joined into frame sets whose members share one device time
 * stamp. Every queue is bounded by queue_depth; frames that cannot be used
 * are counted in the statistics and released, never reported as errors.
 * Profile indices are in the device's profile order; SIZE_MAX picks the
 * first profile of the role's kind. */

KVZ_API kvz_status kvz_pipeline_create(kvz_context* context, size_t device_index,
                                       const kvz_pipeline_config* config,
                                       kvz_pipeline** out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_pipeline_create_with_primary(kvz_context* context, size_t device_index,
                                                    size_t primary_profile_index,
                                                    const kvz_pipeline_config* config,
                                                    kvz_pipeline** out) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_pipeline_create_with_profiles(kvz_context* context, size_t device_index,
                                                     size_t primary_profile_index,
                                                     size_t left_ir_profile_index,
                                                     size_t right_ir_profile_index,
                                                     const kvz_pipeline_config* config,
                                                     kvz_pipeline** out) KVZ_NOEXCEPT;
/* Opens and starts the three streams; OK without effect while running. */
KVZ_API kvz_status kvz_pipeline_start(kvz_pipeline* pipeline) KVZ_NOEXCEPT;
/* Joins the readers, stops the streams and releases everything queued;
 * null does nothing. */
KVZ_API void kvz_pipeline_stop(kvz_pipeline* pipeline) KVZ_NOEXCEPT;
/* Stops the pipeline and frees it; null does nothing. */
KVZ_API void kvz_pipeline_destroy(kvz_pipeline* pipeline) KVZ_NOEXCEPT;
KVZ_API kvz_status kvz_pipeline_get_statistics(const kvz_pipeline* pipeline,
                                               kvz_pipeline_statistics* out) KVZ_NOEXCEPT;
/* The oldest complete frame set; the caller owns it. A timeout of 0 polls.
 * After a stream failure every wait returns that stream's status once the
 * queue is empty, until the pipeline is stopped. */
KVZ_API kvz_status kvz_pipeline_wait_for_frameset(kvz_pipeline* pipeline, uint32_t timeout_ms,
                                                  kvz_frameset** out) KVZ_NOEXCEPT;
/* The oldest single frame of any of the three streams; the caller owns one
 * reference (kvz_frame_release). */
KVZ_API kvz_status kvz_pipeline_wait_for_frame(kvz_pipeline* pipeline, uint32_t timeout_ms,
                                               kvz_frame** out) KVZ_NOEXCEPT;
/* A new reference to the member of that kind (the set's primary kind,
 * LEFT_IR or RIGHT_IR). */
KVZ_API kvz_status kvz_frameset_get_frame(const kvz_frameset* frameset, kvz_stream_kind kind,
                                          kvz_frame** out) KVZ_NOEXCEPT;
/* The members' common device time stamp; 0 for null. */
KVZ_API uint64_t kvz_frameset_get_sync_id(const kvz_frameset* frameset) KVZ_NOEXCEPT;
/* Releases the three members and frees the set; null does nothing. */
KVZ_API void kvz_frameset_release(kvz_frameset* frameset) KVZ_NOEXCEPT;

/* ---- Calibration INI -------------------------------------------------------
 * stereo_calib.ini as the camera keeps it. Failures to read or check the
 * file are KVZ_STATUS_PROTOCOL_ERROR with the reason as the last error; the
 * caller's record is written only on success. */

/* The whole stereo calibration (792-byte record). */
KVZ_API kvz_status kvz_load_stereo_calibration(const char* path, kvz_stereo_calibration* out) KVZ_NOEXCEPT;
/* Pinhole intrinsics of the rectified image, from [P1] and [GDC]. */
KVZ_API kvz_status kvz_load_intrinsics_from_ini(const char* path, kvz_intrinsics* out) KVZ_NOEXCEPT;

/* ---- File service -----------------------------------------------------------
 * Transfers over the camera board's USB file service. Each call opens the
 * board's vendor interface for itself and releases it before returning; a
 * second call on the same camera at the same time fails with
 * KVZ_STATUS_BUSY. Kinds: 1 firmware package, 2 calibration package. The
 * host checks the integrity (SHA-256) of what it moves, not where it came
 * from. Reply and info texts are the device's own words, copied as text. */

/* The service's HELLO information (64-byte record). */
KVZ_API kvz_status kvz_device_get_file_service_info(kvz_device* device,
                                                    kvz_file_service_info* out) KVZ_NOEXCEPT;
/* Stores the file on the board and commits it; install 1 installs it too.
 * reply receives the board's closing message (truncated to fit). */
KVZ_API kvz_status kvz_device_upload_file(kvz_device* device, uint32_t kind, const char* path,
                                          uint32_t install, kvz_progress_callback progress, void* user,
                                          char* reply, size_t reply_capacity) KVZ_NOEXCEPT;
/* One request with any opcode (payload at most 1 MiB); *response_length is
 * the reply data's full length even when it did not fit. */
KVZ_API kvz_status kvz_device_file_service_request(kvz_device* device, uint32_t opcode,
                                                   const void* payload, size_t payload_length,
                                                   void* response, size_t response_capacity,
                                                   size_t* response_length) KVZ_NOEXCEPT;
/* The device's facts ("key=value" lines), NUL-terminated. */
KVZ_API kvz_status kvz_device_get_info_text(kvz_device* device, char* buffer, size_t capacity) KVZ_NOEXCEPT;
/* Only kind 2 (the calibration archive) can be downloaded. The file is
 * created or truncated at path and left there whatever the outcome. */
KVZ_API kvz_status kvz_device_download_file(kvz_device* device, uint32_t kind, const char* path,
                                            kvz_progress_callback progress, void* user, char* reply,
                                            size_t reply_capacity) KVZ_NOEXCEPT;
/* Downloads the calibration archive and puts its stereo_calib.ini at path,
 * replacing an earlier file in one step. Its temporaries, beside path, are
 * named "<path>.tar.gz.tmp-" and "<path>.tmp-" followed by random
 * characters (the file name cut short where the whole would be longer than
 * the folder allows); they are the call's own and never remain afterwards. */
KVZ_API kvz_status kvz_device_fetch_calibration(kvz_device* device, const char* path,
                                                kvz_progress_callback progress, void* user) KVZ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KVZ_KVZ_H */
