/*
 * Serves one camera pane's picture as raw bytes. The pane name picks a StationPane, the source
 * supplies a frame, and the frame becomes a payload: an image's bytes are passed through, and a
 * depth map is checked and then packed into the KVZD layout. The payload's first bytes are then
 * matched against the kind the pane must carry. A source that answers with the wrong data
 * therefore gets a coded frame_unavailable error instead of reaching the page. kvzd_payload does
 * no checks of its own; depth_payload runs them before calling it.
 */
#include <cstring>

#include <fmt/format.h>

#include "app/station/ipc/camera_commands.h"
#include "app/station/ipc/reply.h"
#include "base/overloaded.h"

namespace station {
namespace {

struct PaneName {
  std::string_view name;
  StationPane pane;
  std::string_view kind;       // what the payload must be
  std::string_view kind_name;  // how messages call it
};

// Matching is exact and case-sensitive, so "LEFT" is refused.
constexpr PaneName kPaneNames[] = {
    {"left", StationPane::Left, "jpeg", "JPEG"},
    {"right", StationPane::Right, "jpeg", "JPEG"},
    {"depth", StationPane::Depth, "depth", "depth"},
};

constexpr std::uint8_t kKvzdTag[4] = {'K', 'V', 'Z', 'D'};
// Header size: 4 tag + 4 width + 4 height + 2 range_min + 2 range_max + 1 reserved = 17 bytes,
// then two bytes per sample.
constexpr std::size_t kKvzdHeader = 17;

std::string_view payload_kind(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kKvzdTag, 4) == 0) return "depth";
  // Only the first three bytes are looked at, so a two-byte FF D8 reads as "unknown".
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "jpeg";
  return "unknown";
}

// Writes `value` little-endian into `bytes` bytes at `at`.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
  // Example: value 1200 with bytes 2 writes B0 04. Bits above the given width are dropped. The
  // caller must have sized out to hold at + bytes.
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::expected<std::vector<std::uint8_t>, CameraLinkError> depth_payload(const station_frame::DepthMap& depth) {
  // The product is taken in 64 bits so that a large width times height cannot wrap before it is
  // compared with the sample count.
  const std::uint64_t pixels = std::uint64_t{depth.width} * depth.height;
  // The zero-size check comes before the count check, so a 2x0 map with two samples reports "size
  // is 0", not a mismatch.
  if (depth.width == 0 || depth.height == 0) return std::unexpected(CameraLinkError::internal("depth frame size is 0"));
  if (depth.samples.size() != pixels) {
    return std::unexpected(CameraLinkError::internal(
        fmt::format("depth frame size mismatch: {}x{} needs {} millimetre values but got {}", depth.width,
                    depth.height, pixels, depth.samples.size())));
  }
  // Equal ends are refused too, for example 1200..1200.
  if (depth.range_min >= depth.range_max) {
    return std::unexpected(CameraLinkError::internal(
        fmt::format("invalid depth display range ({}..{} mm): maximum display distance must be greater than minimum "
                    "distance",
                    depth.range_min, depth.range_max)));
  }
  return kvzd_payload(depth);
}

}  // namespace

std::vector<std::uint8_t> kvzd_payload(const station_frame::DepthMap& depth) {
  // The buffer is sized from the sample count, not from width times height, so this function packs
  // a map as given with no check of its own.
  std::vector<std::uint8_t> out(kKvzdHeader + 2 * depth.samples.size());
  std::memcpy(out.data(), kKvzdTag, sizeof kKvzdTag);
  put_le(out, 4, depth.width, 4);
  put_le(out, 8, depth.height, 4);
  put_le(out, 12, depth.range_min, 2);
  put_le(out, 14, depth.range_max, 2);
  put_le(out, 16, depth.reserved, 1);
  for (std::size_t i = 0; i < depth.samples.size(); ++i) put_le(out, kKvzdHeader + 2 * i, depth.samples[i], 2);
  return out;
}

std::expected<std::vector<std::uint8_t>, CameraLinkError> run_station_frame(StationSource& source,
                                                                            std::string_view pane_text) {
  std::string_view wanted = pane_text;
  // Only one ".jpg" is removed, for any pane: "depth.jpg" selects depth, while "depth.jpg.jpg"
  // becomes "depth.jpg" and matches nothing.
  if (wanted.ends_with(".jpg")) wanted.remove_suffix(4);
  const PaneName* pane = nullptr;
  for (const PaneName& candidate : kPaneNames) {
    if (candidate.name == wanted) pane = &candidate;
  }
  if (pane == nullptr) {
    return std::unexpected(reply_error(
        kUnknownPane, fmt::format("unknown pane \"{}\"; only left, right, and depth are available", wanted)));
  }

  auto frame = source.frame(pane->pane);
  // A source error passes through unchanged, with the link's own code, message and detail.
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto payload = std::visit(
      base::Overloaded{
          [](station_frame::Image& image) -> std::expected<std::vector<std::uint8_t>, CameraLinkError> {
            return std::move(image.bytes);
          },
          [](const station_frame::DepthMap& depth) { return depth_payload(depth); },
      },
      *frame);
  if (!payload) return payload;

  // A faulty source could answer a pane with the other kind of data.
  const std::string_view kind = payload_kind(*payload);
  // The check covers both directions: a packed depth map on the left pane is refused as "depth",
  // and JPEG bytes on the depth pane are refused as "jpeg".
  if (kind != pane->kind) {
    return std::unexpected(CameraLinkError::coded(
        fmt::format("{} pane unavailable: this frame is not valid {} data (the source may be faulty)",
                    pane_display_name(pane->pane), pane->kind_name),
        kFrameUnavailable, fmt::format("magic number identified as {}", kind)));
  }
  return payload;
}

base::json::Value station_frame_task_failed(std::string_view failure) {
  return station_reply_error(
      "station_frame_task_failed",
      fmt::format("station frame task failed (the blocking task did not end normally): {}", failure));
}

}  // namespace station
