// The depth render's inputs from outside: the options and palette texts of
// the page, and a frame of any geometry with any options. The first byte
// chooses the target. A render answers exactly 16 + 4 × width × height
// bytes or a typed error, never a crash.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/depth_filters/depth_render.h"

namespace {

std::uint16_t take_u16(const std::uint8_t*& data, std::size_t& size) {
  std::uint16_t value = 0;
  const std::size_t n = size < 2 ? size : 2;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

void render(const std::uint8_t* data, std::size_t size) {
  // Small sizes keep each run fast; the stride may fall short of the width.
  const std::uint32_t width = take_u16(data, size) % 64;
  const std::uint32_t height = take_u16(data, size) % 64;
  const std::uint32_t stride = take_u16(data, size) % 160;
  const std::uint16_t flags = take_u16(data, size);
  depth::DepthRenderOptions options{
      .auto_range = (flags & 1) != 0,
      .minimum_depth_mm = take_u16(data, size) * ((flags & 2) != 0 ? 2u : 1u),
      .maximum_depth_mm = take_u16(data, size) * ((flags & 4) != 0 ? 2u : 1u),
      .spatial_filter = (flags & 8) != 0,
      .spatial_filter_delta_mm = take_u16(data, size),
      .hole_filling = (flags & 16) != 0,
      .hole_filling_radius = static_cast<std::uint16_t>(take_u16(data, size) % 8),
      .hole_filling_delta_mm = take_u16(data, size),
  };
  std::vector<std::uint8_t> palette((flags & 32) != 0 ? 1023 : 1024);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i * 7);
  depth::DepthRenderScratch scratch;
  const depth::DepthFrame frame{width, height, stride, std::span(data, size)};
  for (int pass = 0; pass < 2; ++pass) {
    auto result = depth::render_depth_rgba(frame, options, palette, scratch);
    if (!result) continue;
    const auto payload = depth::encode_depth_rgba_payload(std::move(*result));
    if (payload.size() != 16 + 4ull * width * height) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t target = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (target == 0) {
    (void)depth::parse_depth_render_options(text);
  } else if (target == 1) {
    (void)depth::parse_depth_palette(text);
  } else {
    render(data + 1, size - 1);
  }
  return 0;
}
