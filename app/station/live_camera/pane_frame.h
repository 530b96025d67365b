#pragma once
// One pane as the live feed hands it over, and its conversion into the
// station's frame: whole JPEG pictures pass as they are, depth members are
// repacked without row padding and given a display range.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/station/source/camera_link.h"

namespace station {

using FeedDuration = std::chrono::nanoseconds;

// One member of a frame set, copied out of the live session.
struct PaneFrame {
  std::vector<std::uint8_t> payload;
  std::string frame_set_id;       // decimal
  std::uint64_t timestamp_us = 0;  // the device timestamp
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per payload row
  std::uint32_t sequence = 0;
  PaneFormat format = PaneFormat::Jpeg;
};

// The live stream a pane reads: 2 left IR, 3 right IR, 1 depth.
std::uint32_t pane_stream_id(StationPane pane);

// Checks the frame against its pane; every refusal is the pane's
// frame_unavailable error.
std::expected<StationFrame, CameraLinkError> pane_to_station_frame(StationPane pane, PaneFrame frame);

// The nearest-rank percentile p (0..100) of ascending values; the list must
// not be empty.
std::uint16_t depth_percentile(std::span<const std::uint16_t> sorted, double p);

// The 0-based index the nearest-rank percentile p picks among n values.
std::uint64_t percentile_index(std::uint64_t n, double p);

// "999ms" below a second, else seconds with one decimal: "1.0s", "1.5s".
std::string format_wait_time(FeedDuration duration);

}  // namespace station
