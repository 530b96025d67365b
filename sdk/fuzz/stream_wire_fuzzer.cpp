// The stream's parsers of device bytes: the UVC payload-header block walk,
// the JPEG marker walk with its APP15 trailer, and the backward Depth16
// trailer search. The input sits in a heap buffer of exactly its length so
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
  if (const auto trailer = kvz::find_depth_trailer(input)) {
    if (trailer->offset + kvz::kSyncTrailerBytes > size || (trailer->offset & 1u) != 0) __builtin_trap();
  }
  return 0;
}
