#include "app/station/live_camera/pane_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/result.h"
#include "calib/image.h"

namespace station {
namespace {

constexpr std::uint16_t kNoMeasurementLow = 0;
constexpr std::uint16_t kNoMeasurementHigh = 65535;

bool whole_jpeg(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  return n > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[n - 2] == 0xFF &&
         bytes[n - 1] == 0xD9;
}

std::expected<StationFrame, CameraLinkError> image_frame(StationPane pane, PaneFrame frame) {
  if (frame.format != PaneFormat::Jpeg) {
    return std::unexpected(pane_unavailable_error(
        pane, fmt::format("this pane needs JPEG, the channel gave {}", pane_format_name(frame.format))));
  }
  if (!whole_jpeg(frame.payload)) {
    return std::unexpected(pane_unavailable_error(
        pane, fmt::format("what came back is not a whole JPEG frame ({} bytes, missing SOI/EOI); not handing it to "
                          "the page as an image",
                          frame.payload.size())));
  }
  // Every path that decodes station frames gets them here. A few hundred
  // bytes of arithmetic-coded JPEG can describe a huge flat picture, which
  // the decoder would make and the chessboard detection then search at that
  // size: a picture is only ever the size of its stream. Bytes without a
  // readable frame header pass; the decoder refuses them before it makes
  // anything.
  if (const auto size = calib::jpeg_frame_size(frame.payload);
      size && (size->width != frame.width || size->height != frame.height)) {
    return std::unexpected(pane_unavailable_error(
        pane, fmt::format("the JPEG frame header says {}x{} but the stream is {}x{}; not handing on a picture of "
                          "another size than its stream",
                          size->width, size->height, frame.width, frame.height)));
  }
  return station_frame::Image{std::move(frame.payload)};
}

// The value at rank `index` (0-based) of the valid samples counted in
// `histogram`: the same answer as sorting them, without the sort.
std::uint16_t value_at_rank(std::span<const std::uint64_t> histogram, std::uint64_t index) {
  std::uint64_t seen = 0;
  for (std::size_t value = 0; value < histogram.size(); ++value) {
    seen += histogram[value];
    if (seen > index) return static_cast<std::uint16_t>(value);
  }
  LQ_INVARIANT(false && "rank beyond the counted samples");
  return 0;
}

std::expected<StationFrame, CameraLinkError> depth_frame(StationPane pane, const PaneFrame& frame) {
  const auto refuse = [pane](std::string text) { return std::unexpected(pane_unavailable_error(pane, text)); };
  if (frame.format != PaneFormat::Depth16Le) {
    return refuse(fmt::format("this pane needs Depth16, the channel gave {}", pane_format_name(frame.format)));
  }
  const std::uint64_t width = frame.width;
  const std::uint64_t height = frame.height;
  const std::uint64_t stride = frame.stride;
  if (width == 0 || height == 0) return refuse(fmt::format("depth member size is zero ({}x{})", width, height));
  // All geometry in 64 bits: a corrupt header cannot wrap into a passing
  // check and an out-of-bounds repack.
  if (stride < 2 * width) {
    return refuse(fmt::format("the depth row stride is narrower than one row (stride {} < {})", stride, 2 * width));
  }
  if (frame.payload.size() != height * stride) {
    return refuse(fmt::format("wrong depth frame length: {}x{} stride {} should be {} bytes, got {}", width, height,
                              stride, height * stride, frame.payload.size()));
  }

  // width × height is bounded by the payload just checked.
  std::vector<std::uint16_t> samples(width * height);
  std::vector<std::uint64_t> histogram(65536, 0);
  std::uint64_t valid = 0;
  for (std::uint64_t row = 0; row < height; ++row) {
    const std::uint8_t* in = frame.payload.data() + row * stride;
    std::uint16_t* out = samples.data() + row * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint16_t value = static_cast<std::uint16_t>(in[2 * x] | (in[2 * x + 1] << 8));
      out[x] = value;
      if (value != kNoMeasurementLow && value != kNoMeasurementHigh) {
        ++histogram[value];
        ++valid;
      }
    }
  }
  if (valid == 0) {
    return refuse("the whole frame has no valid depth value (both 0 and 65535 mean no measurement)");
  }
  const std::uint16_t lo = value_at_rank(histogram, percentile_index(valid, 2));
  const std::uint16_t hi = value_at_rank(histogram, percentile_index(valid, 98));
  // lo is a valid sample, so at most 65534: lo + 1 never overflows.
  const std::uint16_t top = lo < hi ? hi : static_cast<std::uint16_t>(lo + 1);
  return station_frame::DepthMap{.samples = std::move(samples),
                                 .width = frame.width,
                                 .height = frame.height,
                                 .range_min = lo,
                                 .range_max = top,
                                 .reserved = 0};
}

}  // namespace

std::uint32_t pane_stream_id(StationPane pane) {
  switch (pane) {
    case StationPane::Left: return 2;
    case StationPane::Right: return 3;
    case StationPane::Depth: return 1;
  }
  return 1;
}

std::expected<StationFrame, CameraLinkError> pane_to_station_frame(StationPane pane, PaneFrame frame) {
  if (pane == StationPane::Depth) return depth_frame(pane, frame);
  return image_frame(pane, std::move(frame));
}

std::uint64_t percentile_index(std::uint64_t n, double p) {
  LQ_INVARIANT(n > 0);
  const double rank = std::ceil((p / 100.0) * static_cast<double>(n));
  // Past n (only for p above 100) the last value is meant anyway; the
  // bound keeps the conversion defined.
  const std::uint64_t k = !(rank > 0) ? 0 : rank >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(rank);
  return std::min(std::max<std::uint64_t>(k, 1) - 1, n - 1);
}

std::uint16_t depth_percentile(std::span<const std::uint16_t> sorted, double p) {
  return sorted[percentile_index(sorted.size(), p)];
}

std::string format_wait_time(FeedDuration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = (duration - seconds).count();
  const std::int64_t millis = seconds.count() * 1000 + nanos / 1'000'000;
  if (millis < 1000) return fmt::format("{}ms", millis);
  return fmt::format("{:.1f}s", static_cast<double>(seconds.count()) + static_cast<double>(nanos) / 1e9);
}

}  // namespace station
