// The vendor-control frame ("ZOLP") as the camera's firmware reads and
// writes it: a 28-byte header, the payload and an FNV-1a check word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvz::sim {

struct ZolpFrame {
  std::uint16_t message_type = 0;  // 3 read, 4 write, 5 chunked read
  std::uint16_t status = 0;
  std::uint32_t sequence = 0;
  std::uint32_t parameter = 0;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kZolpHeaderSize = 28;

std::vector<std::uint8_t> build_zolp(const ZolpFrame& frame);
// Nothing when magic, version, header size, lengths or check word are wrong.
std::optional<ZolpFrame> parse_zolp(std::span<const std::uint8_t> bytes);

// The camera's answer to one vendor-control request (bytes as sent by the
// host); the reply frame's bytes.
struct FirmwareKnobs;
struct CameraConfig;
struct FirmwareState {
  std::uint32_t snapshot_id = 0;
  unsigned odometry_chunks = 0;
};
std::vector<std::uint8_t> firmware_answer(CameraConfig& camera, FirmwareState& state,
                                          std::span<const std::uint8_t> request);

// The 128-byte "R7VO" odometry snapshot the firmware serves.
std::vector<std::uint8_t> odometry_snapshot(const CameraConfig& camera);

}  // namespace kvz::sim
