// Random geometry and payloads through pane_to_station_frame: every input is
// refused with the pane's error or becomes a frame whose shape matches the
// geometry it claimed, and nothing reads outside the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "app/station/live_camera/pane_frame.h"

namespace {

std::uint32_t read_u32(const std::uint8_t* data) {
  std::uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Header: pane and format (1 byte), width, height, stride (4 bytes each);
  // the rest is the payload. Small geometry is favoured so that accepted
  // frames are reached often: the low bits pick a small size unless the
  // top bit of the first byte asks for the raw values.
  constexpr std::size_t kHeader = 13;
  if (size < kHeader) return 0;
  const std::uint8_t selector = data[0];
  const auto pane = static_cast<station::StationPane>(selector % 3);
  const auto format = (selector & 4) != 0 ? station::PaneFormat::Depth16Le : station::PaneFormat::Jpeg;
  const bool raw = (selector & 0x80) != 0;
  std::uint32_t width = read_u32(data + 1);
  std::uint32_t height = read_u32(data + 5);
  std::uint32_t stride = read_u32(data + 9);
  if (!raw) {
    width %= 64;
    height %= 64;
    stride = 2 * width + stride % 8;
  }
  station::PaneFrame frame{.payload = {data + kHeader, data + size},
                           .frame_set_id = "1",
                           .width = width,
                           .height = height,
                           .stride = stride,
                           .format = format};
  const std::size_t length = frame.payload.size();
  auto result = station::pane_to_station_frame(pane, std::move(frame));
  if (!result) {
    if (result.error().code() != station::kFrameUnavailable) std::abort();
    return 0;
  }
  if (const auto* depth = std::get_if<station::station_frame::DepthMap>(&*result)) {
    if (pane != station::StationPane::Depth) std::abort();
    if (depth->samples.size() != std::uint64_t{width} * height) std::abort();
    if (length != std::uint64_t{height} * stride) std::abort();
    if (depth->range_min >= depth->range_max || depth->reserved != 0) std::abort();
  } else {
    const auto& image = std::get<station::station_frame::Image>(*result);
    if (pane == station::StationPane::Depth || image.bytes.size() != length || length < 4) std::abort();
  }
  return 0;
}
