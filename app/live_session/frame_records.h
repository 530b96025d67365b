#pragma once
// The frames a live session publishes: the members of a strict frame set and
// the single preview frames of each stream. Every record owns its payload;
// readers that take a frame set get their own copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace live {

using Bytes = std::vector<std::uint8_t>;

// Stream ids, the same numbers as kvz_stream_kind.
inline constexpr std::uint32_t kDepthStream = 1;
inline constexpr std::uint32_t kLeftIrStream = 2;
inline constexpr std::uint32_t kRightIrStream = 3;
inline constexpr std::uint32_t kPseudoColorStream = 4;

// Sync flags of kvz_frame_sync_metadata.
inline constexpr std::uint32_t kSyncPresent = 1;
inline constexpr std::uint32_t kSyncRepeated = 2;

struct FrameSetMember {
  Bytes payload;
  std::uint64_t device_timestamp_us = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t format_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;
  std::uint32_t native_sequence = 0;
  std::uint32_t sync_flags = 0;
};

// The newest strict frame set: primary, left IR, right IR.
struct LiveFrameSet {
  std::vector<FrameSetMember> members;
  std::uint64_t frame_set_id = 0;
  bool delivered = false;
};

// A frame set as readers take it: their own payload copies.
struct FrameSetCopy {
  std::vector<FrameSetMember> members;
  std::uint64_t frame_set_id = 0;
};

// One accepted preview frame; immutable once published.
struct StreamFrame : FrameSetMember {
  std::uint64_t sync_timestamp = 0;  // the frameSetId of the set it belongs to
};

inline std::vector<FrameSetMember> clone_frame_set_members(const std::vector<FrameSetMember>& members) {
  return members;  // vector copy: every payload is copied, never shared
}

inline std::string id_text(std::uint64_t id) { return std::to_string(id); }

}  // namespace live
