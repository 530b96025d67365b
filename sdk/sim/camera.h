// What a simulated camera is: its USB identity and sysfs shape, its four
// UVC video functions with their formats, the scene it looks at, and the
// fault knobs. Plain data; World turns it into sysfs entries and nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/usb_config.h"
#include "sim/wire.h"

namespace kvz::sim {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}

struct Fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const Fraction&, const Fraction&) = default;
};

// One ENUM_FRAMEINTERVALS answer for a frame size.
struct IntervalConfig {
  enum class Type { discrete, stepwise, continuous };
  Type type = Type::discrete;
  std::vector<Fraction> discrete;          // for discrete (may be empty)
  Fraction min{1, 30}, max{1, 15}, step{1, 1};  // for stepwise / continuous
};

// One ENUM_FRAMESIZES answer for a format. Discrete: a list of sizes, each
// with its intervals. Stepwise / continuous: one range; `intervals` then
// applies to every size within it.
struct SizeConfig {
  std::uint32_t width = 0, height = 0;
  IntervalConfig intervals;
};
struct FrameSizes {
  enum class Type { discrete, stepwise, continuous };
  Type type = Type::discrete;
  std::vector<SizeConfig> discrete;
  std::uint32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  std::uint32_t step_width = 1, step_height = 1;
  IntervalConfig range_intervals;
};

struct FormatConfig {
  std::uint32_t fourcc = 0;
  std::string description;
  std::uint32_t flags = 0;  // V4L2_FMT_FLAG_* (bit 0 compressed)
  FrameSizes sizes;
};

// Per-frame faults, chosen by the frame's sequence number.
enum class FrameFault {
  none,
  error_flag,         // V4L2_BUF_FLAG_ERROR set
  bytesused_beyond,   // bytesused larger than the buffer
  short_depth,        // depth payload shorter than stride x height
  jpeg_without_eoi,   // JPEG cut before its EOI marker
  single_zero_byte,   // a one-byte payload of value 0
};

enum class TrailerPlacement {
  last_pixels,  // over the last 20 bytes of the last row's pixels (default)
  row_padding,  // in the padding after the last row's pixels
  appended,     // after the image (bytesused = image + 20)
  odd_offset,   // one byte before last_pixels, at an odd offset
  absent,       // no trailer
};

// What the metadata node of a function does.
struct MetadataKnobs {
  bool present = true;                         // the function has a metadata node
  std::uint32_t data_format = fourcc('U', 'V', 'C', 'H');
  std::uint32_t max_buffers = 32;              // REQBUFS grants min(count, this)
  std::uint8_t header_length = 12;             // bLength of the payload header
  std::uint8_t overstated_length = 0;          // added to the written bLength, no bytes added
  std::uint8_t leading_blocks_without_pts = 0; // extra 2-byte header blocks before the PTS block
  std::int64_t late_ns = 0;                    // metadata ready this long after the video frame
  std::int64_t pts_skew_ticks = 0;             // added to this function's PTS
  std::function<bool(std::uint32_t sequence)> error_flag;  // buffer flagged ERROR
  std::function<bool(std::uint32_t sequence)> missing;     // no metadata for this frame
  std::function<bool(std::uint32_t sequence)> repeat_pts;  // PTS of the previous frame again
};

// Knobs of a capture node.
struct CaptureKnobs {
  std::uint32_t stride_padding = 0;   // extra bytes per row for uncompressed formats
  std::uint32_t max_buffers = 32;     // REQBUFS grants min(count, this); 2 or 10 for faults
  // S_PARM answers: exact (reduced fraction), the same ratio in other terms
  // (x2), or a different ratio (the next slower supported interval or 1/1).
  enum class ParmAnswer { exact, equal_ratio_other_terms, different_ratio };
  ParmAnswer parm_answer = ParmAnswer::exact;
  TrailerPlacement trailer_placement = TrailerPlacement::last_pixels;
  TrailerFault trailer_fault = TrailerFault::none;
  bool jpeg_trailer = true;           // APP15 trailer in JPEG payloads
  std::function<FrameFault(std::uint32_t sequence)> frame_fault;
};

// A UVC video function: the VideoControl interface (even number) carries
// the capture node and the metadata node; the streaming interface is +1.
struct FunctionConfig {
  std::uint8_t interface_number = 0;  // VideoControl interface
  int video_node = -1;                // /dev/videoN; -1: World allocates
  int metadata_node = -1;
  std::vector<FormatConfig> formats;
  CaptureKnobs capture;
  MetadataKnobs metadata;
};

// Scene for Depth16 and pseudo-colour. Depth of pixel (u, v) follows from
// the intrinsics of the image size (scaled from the calibrated size).
struct DepthScene {
  enum class Shape { plane, tilted_plane, box };
  Shape shape = Shape::plane;
  double distance_mm = 1000.0;  // plane depth on the optical axis
  double tilt_deg = 0.0;        // tilted_plane: rotation about the vertical axis
  // box: a face at box_distance_mm over the normalised image rectangle
  double box_distance_mm = 600.0;
  double box_left = 0.375, box_top = 0.375, box_right = 0.625, box_bottom = 0.625;
  // holes: an 8x8 block of 0 at the top-left, one of 65535 at the top-right
  bool holes = false;
};

struct ChessboardScene {
  int inner_columns = 9, inner_rows = 6;
  double square_mm = 30.0;
  double distance_mm = 800.0;
};

struct Intrinsics {
  std::uint32_t width = 640, height = 400;
  float fx = 400.0f, fy = 400.0f, cx = 320.0f, cy = 200.0f;
};

// Sysfs shape variants for the enumeration edge cases.
struct SysfsKnobs {
  std::string id_vendor_text = "7c3e";
  std::string id_product_text = "4301";
  // Attributes to leave out or write empty. Device attributes by name
  // ("busnum"), interface attributes as "N/name" with N the interface
  // number in decimal ("2/bInterfaceNumber").
  std::set<std::string> missing_attributes;
  std::set<std::string> empty_attributes;
  bool dangling_class_links = false;  // /sys/class/video4linux links to vanished entries
  bool device_nodes_missing = false;  // sysfs is complete but /dev/videoN opens give ENOENT
  bool file_service_interface = true;
  bool file_service_in_endpoint_only = false;
};

// A picture for one infrared exposure, from outside the simulator: 8-bit
// grey rows of exactly the asked size, and a number that changes whenever
// the picture does (the simulator encodes once per eye, size and number).
struct InfraredPicture {
  std::vector<std::uint8_t> pixels;
  std::uint64_t generation = 0;
};
// Called on the SDK's reader threads at dequeue, with the world's lock
// held: it must answer at once and must not call back into the World.
using InfraredSource =
    std::function<InfraredPicture(bool right, std::uint32_t width, std::uint32_t height, std::int64_t exposure_ns)>;

struct CameraConfig {
  std::string serial = "KVZ0123456789ABCDEF";
  std::string product = "Lumiquart R7X2";
  std::uint16_t vendor_id = 0x7c3e, product_id = 0x4301;
  unsigned bus = 1, port = 2, devnum = 0;  // devnum 0: World allocates
  std::vector<FunctionConfig> functions;
  Intrinsics intrinsics;
  double baseline_mm = 50.0;
  DepthScene depth_scene;
  ChessboardScene chessboard;
  // Replaces the rendered chessboard of both infrared streams when set.
  InfraredSource infrared_source;
  // PTS of the first instant after plug-in, in 48 MHz ticks; near 2^32 to
  // test wrap-around.
  std::uint32_t pts_start = 0;
  std::uint64_t trailer_start_us = 1'000'000;
  SysfsKnobs sysfs;
  std::int64_t frame_latency_ns = 0;  // video frame ready this long after its exposure
  // A real device loses the exposures that find no free buffer. Lossless,
  // they wait for one instead (keeping their exposure time, their metadata
  // waiting with them) and hold the later exposures of the camera's other
  // streams back too, so tests that count frames exactly hold on a machine
  // too loaded to keep pace, and the streams stay close enough to be joined.
  bool lossless = false;
  // USB side: vendor control goes to the depth function's VideoControl
  // interface; the file service lives on interface 8.
  std::uint8_t control_interface = 0;
  FirmwareKnobs firmware;
  ControlKnobs control;
  BoardKnobs board;
};

// The camera later tests use: Depth "Y16 ", pseudo-colour and both IR
// streams as MJPG at 640x400 and 1280x800, 15 and 30 fps; one GREY mode
// (left IR 640x400 30 fps); one unknown fourcc (right IR "YUYV");
// intrinsics calibrated at the smallest depth size.
CameraConfig default_camera(std::string serial = "KVZ0123456789ABCDEF");

// Helpers to build configurations.
FormatConfig discrete_format(std::uint32_t code, std::string description, std::uint32_t flags,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes,
                           std::vector<Fraction> intervals);

// Leaves every function only its Y16 and MJPG formats, each at one size and
// 30 fps (the intrinsics are the caller's to set).
void keep_only_size(CameraConfig& config, std::uint32_t width, std::uint32_t height);

// The function of a camera with the given stream kind's interface.
FunctionConfig* find_function(CameraConfig& config, std::uint8_t interface_number);

}  // namespace kvz::sim
