#pragma once
// CRC-32 (the zlib/MCAP polynomial) with a carry-less-multiply folding path
// for x86-64 processors that have PCLMULQDQ; elsewhere, and for the short
// tail, zlib computes it. Every chunk's records go through it, so it sits on
// the recording's hot path.

#include <cstddef>
#include <cstdint>
#include <span>

namespace recording {

// Same contract as zlib's crc32_z: `running` is the CRC of what came before
// (0 to start).
std::uint32_t crc32(std::uint32_t running, std::span<const std::byte> bytes);

// zlib alone, for comparison in tests and benchmarks.
std::uint32_t crc32_reference(std::uint32_t running, std::span<const std::byte> bytes);

}  // namespace recording
