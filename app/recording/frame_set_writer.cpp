/*
 * Turns one recorded frame set into the recorder's messages. write_frame_set first checks the
 * recorder state and the stream selection, then maps the device timestamp to host time. When the
 * recorder holds 3D state, build_three_d makes the point cloud, the three calibrations and the two
 * transforms before anything is written. Then one image per member goes out, then the 3D messages,
 * and last the FrameSet that lists each member's stream, sequence and topic. All messages of one
 * set share one log time and one publish time.
 */
#include "app/recording/frame_set_writer.h"

#include <algorithm>

#include "app/recording/clock_mapping.h"
#include "app/recording/rotation.h"
#include "base/result.h"

namespace recording {
namespace {

// Wraps text as a Geometry recording error, for the 3D checks in build_three_d.
RecordingError geometry(std::string text) { return RecordingError{RecordingError::Geometry{std::move(text)}}; }

// These are the topic names recorded in each FrameSet member entry. Any stream other than depth
// and left IR, unspecified included, maps to the right IR topic.
std::string_view image_topic(Stream s) {
  switch (s) {
    case Stream::depth:
      return "/vorlix/depth/image_raw";
    case Stream::left_ir:
      return "/vorlix/left_ir/image_compressed";
    default:
      return "/vorlix/right_ir/image_compressed";
  }
}

// Copies a nine-element C array, such as a row-major 3×3 calibration matrix, into the std::array
// the rotation helpers and encode_camera_calibration take.
std::array<double, 9> to_array(const double (&m)[9]) {
  std::array<double, 9> out;
  std::copy(std::begin(m), std::end(m), out.begin());
  return out;
}

// Copies the unit quaternion's components into a Quaternion in x, y, z, w order.
Quaternion quaternion(const UnitQuaternion& q) { return Quaternion{q.x, q.y, q.z, q.w}; }

// The 3D messages of one frame set, all built before any is written.
struct ThreeDMessages {
  live::LivePointCloud points;  // the cloud's own buffer, borrowed by `cloud`
  PointCloud cloud;
  CameraCalibration depth_info, left_info, right_info;
  FrameTransform depth_tf, right_tf;
};

// Checks the frame set against the calibration and builds every 3D message, so a failure comes
// before write_frame_set writes anything. A depth member is required. Every IR member must match
// the calibration's source width and height; the depth member is not compared.
std::expected<ThreeDMessages, RecordingError> build_three_d(ThreeDState& three_d, const RecordedFrameSet& set,
                                                            Timestamp stamp) {
  const auto depth_member = std::find_if(set.members.begin(), set.members.end(),
                                         [](const RecordedMember& m) { return m.stream == Stream::depth; });
  if (depth_member == set.members.end()) return std::unexpected(geometry("3D recording requires a depth member"));
  const kvz_stereo_calibration& stereo = three_d.calibration.download.stereo;
  for (const auto& m : set.members) {
    if (m.stream != Stream::depth && (m.width != stereo.source_width || m.height != stereo.source_height))
      return std::unexpected(geometry("raw IR geometry differs from calibration"));
  }

  ThreeDMessages out;
  const live::DepthIntrinsics& depth = three_d.calibration.depth;
  // The depth image is described by its payload, width, height and a row stride of two bytes per
  // pixel, matching RecordedMember's Depth16 layout.
  auto cloud = live::depth_to_points(set.frame_set_id,
                                     {depth_member->payload, depth_member->width, depth_member->height,
                                      2 * depth_member->width},
                                     depth, 1, 0, 0, three_d.filter.get());
  if (!cloud) return std::unexpected(geometry(shell::error_text(cloud.error())));
  out.points = std::move(*cloud);
  // Each point is 12 bytes, three float32 fields x, y and z at offsets 0, 4 and 8, in the
  // vorlix_depth frame with a default Pose.
  out.cloud = PointCloud{stamp, "vorlix_depth", Pose{}, 12,
                         {{"x", 0, NumericType::float32}, {"y", 4, NumericType::float32}, {"z", 8, NumericType::float32}},
                         std::as_bytes(std::span(out.points.points))};

  // K is in row-major order, so fx = 600 and cx = 320 give a first row of 600, 0, 320. Depth gets
  // five zero plumb_bob coefficients.
  const std::array<double, 9> depth_k{depth.fx, 0, depth.cx, 0, depth.fy, depth.cy, 0, 0, 1};
  out.depth_info = encode_camera_calibration("vorlix_depth", depth.width, depth.height, depth_k, {0, 0, 0, 0, 0},
                                             "plumb_bob", stamp);
  // The IR cameras keep the calibration's own matrices and distortion arrays, labelled
  // kannala_brandt, at the source resolution checked above.
  out.left_info = encode_camera_calibration(
      "vorlix_left_ir", stereo.source_width, stereo.source_height, to_array(stereo.left_camera_matrix),
      {std::begin(stereo.left_distortion), std::end(stereo.left_distortion)}, "kannala_brandt", stamp);
  out.right_info = encode_camera_calibration(
      "vorlix_right_ir", stereo.source_width, stereo.source_height, to_array(stereo.right_camera_matrix),
      {std::begin(stereo.right_distortion), std::end(stereo.right_distortion)}, "kannala_brandt", stamp);

  // The transposed left rectification is the depth frame's orientation under left IR. Any failure
  // from validate_rotation propagates through TRY and ends the frame set before any write.
  const auto r1t = TRY(validate_rotation(transposed(to_array(stereo.left_rectification))));
  // Rᵀ is also kept as a plain matrix, because the translation below uses it row by row.
  const auto rt_matrix = transposed(to_array(stereo.stereo_rotation));
  const auto rt = TRY(validate_rotation(rt_matrix));
  const double* t = stereo.stereo_translation;
  // -(Rᵀ T), millimetres to metres.
  Vector3 translation{-(rt_matrix[0] * t[0] + rt_matrix[1] * t[1] + rt_matrix[2] * t[2]) / 1000.0,
                      -(rt_matrix[3] * t[0] + rt_matrix[4] * t[1] + rt_matrix[5] * t[2]) / 1000.0,
                      -(rt_matrix[6] * t[0] + rt_matrix[7] * t[1] + rt_matrix[8] * t[2]) / 1000.0};
  // Both transforms have left IR as parent. Depth shares the left IR origin and is only rotated;
  // right IR gets Rᵀ and −RᵀT. For example, R = identity and T = (−50, 0, 0) mm give a translation
  // of (0.05, 0, 0) m.
  out.depth_tf = FrameTransform{stamp, "vorlix_left_ir", "vorlix_depth", Vector3{}, quaternion(r1t)};
  out.right_tf = FrameTransform{stamp, "vorlix_left_ir", "vorlix_right_ir", translation, quaternion(rt)};
  return out;
}

}  // namespace

// Builds a calibration with an identity rectification R and a projection P equal to K plus a zero
// fourth column. For K = fx,0,cx, 0,fy,cy, 0,0,1, P reads fx,0,cx,0, 0,fy,cy,0, 0,0,1,0.
CameraCalibration encode_camera_calibration(std::string_view frame_id, std::uint32_t width, std::uint32_t height,
                                            const std::array<double, 9>& K, std::vector<double> D,
                                            std::string_view distortion_model, Timestamp timestamp) {
  CameraCalibration c;
  c.timestamp = timestamp;
  c.width = width;
  c.height = height;
  c.distortion_model = std::string(distortion_model);
  c.D = std::move(D);
  c.K.assign(K.begin(), K.end());
  c.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  c.P = {K[0], K[1], K[2], 0, K[3], K[4], K[5], 0, K[6], K[7], K[8], 0};
  c.frame_id = std::string(frame_id);
  return c;
}

// Requires the recorder to be recording with a writer, and the set's streams to equal the
// recorder's selection; otherwise nothing is written.
std::expected<void, RecordingError> write_frame_set(Recorder& r, const RecordedFrameSet& set) {
  if (r.state != RecorderState::recording || !r.writer)
    return std::unexpected(RecordingError{RecordingError::State{r.state, RecorderState::recording}});
  if (!(set.streams == r.selection)) return std::unexpected(RecordingError{RecordingError::SelectionMismatch{}});
  // The mapped host time is each message's stamp and publish time. A mapping error ends the set
  // before any write.
  const std::uint64_t host_time = TRY(device_to_host_ns(r.device_anchor_us, r.epoch_anchor_ns, set.device_timestamp_us));
  const Timestamp stamp = timestamp_from_ns(host_time);
  // Log time is the first member's receive time, which is the same for all members; an empty set
  // falls back to host time.
  const std::uint64_t log_time = set.members.empty() ? host_time : set.members.front().received_at_ns;

  // Every check first: a frame set that cannot be written whole writes nothing.
  std::optional<ThreeDMessages> three_d;
  // The 3D messages are built, and can fail, before the first image is written.
  if (r.three_d) three_d = TRY(build_three_d(*r.three_d, set, stamp));

  // complete is always true here, and the member list fills in as each image is written.
  FrameSet frame_set{.frame_set_id = set.frame_set_id, .device_timestamp_us = set.device_timestamp_us,
                     .selected_streams = r.selection.ascending(), .complete = true};
  for (const auto& member : set.members) {
    // Image channels are indexed by stream. A member whose stream has no channel is reported as a
    // selection mismatch.
    const auto channel = r.image_channels[static_cast<std::size_t>(member.stream)];
    if (!channel) return std::unexpected(RecordingError{RecordingError::SelectionMismatch{}});
    // Depth goes out as a raw 16UC1 image with a row step of 2 × width. Both IR streams go out as
    // JPEG compressed images, each with its own frame id.
    EncodedMessage image =
        member.stream == Stream::depth
            ? encode(RawImage{stamp, member.width, member.height, "16UC1", 2 * member.width, member.payload,
                              "vorlix_depth"})
            : encode(CompressedImage{stamp, member.payload, "jpeg",
                                     member.stream == Stream::left_ir ? "vorlix_left_ir" : "vorlix_right_ir"});
    TRY(write_recorder_message(r, *channel, log_time, host_time, image));
    frame_set.members.push_back({member.stream, member.native_sequence, std::string(image_topic(member.stream))});
  }
  // The 3D messages follow the images in a fixed order, and both transforms share one channel.
  if (three_d) {
    const ThreeDState& s = *r.three_d;
    TRY(write_recorder_message(r, s.points_channel, log_time, host_time, encode(three_d->cloud)));
    TRY(write_recorder_message(r, s.depth_info_channel, log_time, host_time, encode(three_d->depth_info)));
    TRY(write_recorder_message(r, s.left_info_channel, log_time, host_time, encode(three_d->left_info)));
    TRY(write_recorder_message(r, s.right_info_channel, log_time, host_time, encode(three_d->right_info)));
    TRY(write_recorder_message(r, s.transform_channel, log_time, host_time, encode(three_d->depth_tf)));
    TRY(write_recorder_message(r, s.transform_channel, log_time, host_time, encode(three_d->right_tf)));
  }
  // The FrameSet goes last, so it is written only after every message it names.
  return write_recorder_message(r, r.frame_sets_channel, log_time, host_time, encode(frame_set));
}

}  // namespace recording
