/*
 * Builds valid inputs for the recorder: a calibration that passes verify_downloaded_calibration
 * against given depth intrinsics, and three-member frame sets whose geometry, sequences and
 * timestamps follow simple formulas the tests check against.
 */
#pragma once
// Synthetic frame sets and a synthetic calibration for the recorder's tests
// and benchmark: a depth plane, small stand-in JPEGs, and a stereo rig with a
// 50 mm baseline.

#include <cstring>
#include <string>

#include "app/recording/frame_set_writer.h"

namespace recording::test_support {

inline RecordingCalibration synthetic_calibration(std::uint32_t ir_width, std::uint32_t ir_height,
                                                  live::DepthIntrinsics depth) {
  DownloadedCalibration d;
  // The ini's single-view size must match the IR geometry, or verification or the recorder's
  // geometry check refuses it.
  d.ini = "[META]\nsource_single_view_size=" + std::to_string(ir_width) + "," + std::to_string(ir_height) + "\n";
  d.archive.assign(2048, std::byte{0x1F});
  d.info_text = "firmware_version=1.2.3\n";
  kvz_stereo_calibration& s = d.stereo;
  s.struct_size = sizeof(s);
  s.abi_version = 1;
  s.source_width = ir_width;
  s.source_height = ir_height;
  // Focal length 400 with the principal point at the image centre; for 640 × 400 that is (320,
  // 200).
  const double k[9] = {400, 0, ir_width / 2.0, 0, 400, ir_height / 2.0, 0, 0, 1};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(s.left_camera_matrix, k, sizeof k);
  std::memcpy(s.right_camera_matrix, k, sizeof k);
  const double dist[4] = {0.01, -0.002, 0.0003, -0.00004};
  std::memcpy(s.left_distortion, dist, sizeof dist);
  std::memcpy(s.right_distortion, dist, sizeof dist);
  std::memcpy(s.stereo_rotation, identity, sizeof identity);
  std::memcpy(s.left_rectification, identity, sizeof identity);
  std::memcpy(s.right_rectification, identity, sizeof identity);
  // Only the x baseline is set; the other translation components keep their initial values.
  s.stereo_translation[0] = -50;
  auto verified = verify_downloaded_calibration(depth, std::move(d));
  // The fixture must always be valid, so a verification failure stops the process instead of
  // returning.
  if (!verified) std::abort();
  return std::move(*verified);
}

// Overwrites the first two and last two bytes with fixed markers, so size must be at least 2.
inline std::vector<std::byte> fake_jpeg(std::size_t size, std::uint8_t seed) {
  std::vector<std::byte> j(size, std::byte{seed});
  j[0] = std::byte{0xFF};
  j[1] = std::byte{0xD8};
  j[size - 2] = std::byte{0xFF};
  j[size - 1] = std::byte{0xD9};
  return j;
}

inline RecordedFrameSet frame_set(std::uint64_t id, std::uint64_t device_us, std::uint32_t depth_w,
                                  std::uint32_t depth_h, std::uint32_t ir_w, std::uint32_t ir_h,
                                  std::uint64_t received_at_ns, std::size_t jpeg_bytes = 4000) {
  RecordedFrameSet set;
  set.frame_set_id = id;
  set.device_timestamp_us = device_us;
  set.streams = StreamSelection::all();
  // Depth payloads are uncompressed, IR are compressed; sequences are id × 3, + 1 and + 2, so they
  // never collide across frame sets.
  RecordedMember depth{{}, depth_w, depth_h, Stream::depth, false, id, id * 3, device_us, received_at_ns};
  depth.payload.resize(std::size_t{depth_w} * depth_h * 2);
  auto* px = reinterpret_cast<std::uint16_t*>(depth.payload.data());
  // Every 97th pixel (0, 97, 194, …) is 0 and the rest 1500, so the data has both empty and valid
  // depth.
  for (std::size_t i = 0; i < std::size_t{depth_w} * depth_h; ++i) px[i] = (i % 97 == 0) ? 0 : 1500;
  set.members.push_back(std::move(depth));
  set.members.push_back({fake_jpeg(jpeg_bytes, 1), ir_w, ir_h, Stream::left_ir, true, id, id * 3 + 1, device_us,
                         received_at_ns});
  set.members.push_back({fake_jpeg(jpeg_bytes, 2), ir_w, ir_h, Stream::right_ir, true, id, id * 3 + 2, device_us,
                         received_at_ns});
  return set;
}

}  // namespace recording::test_support
