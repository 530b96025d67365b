// The stream's parsers of device bytes: the UVC payload-header block walk,
// the JPEG marker walk with its APP15 trailer, the backward Depth16
// trailer search and the mapping of a found trailer into packed rows. The input sits in a heap buffer of exactly its length so
// ASan catches any read past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "stream/sync_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const std::span<const std::uint8_t> input(bytes.get(), size);
  (void)kvz::find_uvc_clock(input);
  (void)kvz::scan_jpeg(input);
  const auto trailer = kvz::find_depth_trailer(input);
  if (trailer && (trailer->offset + kvz::kSyncTrailerBytes > size || (trailer->offset & 1u) != 0)) __builtin_trap();
  // The row layout comes from the device too: the first bytes pick a stride
  // and a row width (0 included), the rows are what the buffer holds.
  if (size >= 2) {
    const std::size_t stride = data[0] % 64;
    const std::size_t row_bytes = stride == 0 ? 0 : data[1] % (stride + 1);
    const std::size_t height = stride == 0 ? data[1] : size / stride;
    auto payload = std::make_unique<std::uint8_t[]>(row_bytes * height + 1);
    kvz::pack_depth_rows(input, stride, row_bytes, height, payload.get(), trailer);
  }
  return 0;
}
