// Byte-level pieces shared by the camera's wire formats (vendor control, the
// frame trailer, the file service): little-endian fields inside a byte
// buffer and the FNV-1a check word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kvz {

inline std::uint16_t load_u16(const std::uint8_t* bytes) noexcept {
  // Both bytes are promoted to int before the shift, so {0x34, 0x12} yields 0x1234 without
  // overflow.
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* bytes) noexcept {
  // Each byte is widened to 32 bits before shifting, so a high byte such as 0x80 shifted by 24
  // does not overflow a signed int.
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* bytes) noexcept {
  // The low word comes first, at the lower address, matching the little-endian layout of the
  // 32-bit fields.
  return std::uint64_t{load_u32(bytes)} | (std::uint64_t{load_u32(bytes + 4)} << 32);
}
// The stored bits are reinterpreted unchanged as an IEEE float; no numeric conversion happens.
inline float load_f32(const std::uint8_t* bytes) noexcept { return std::bit_cast<float>(load_u32(bytes)); }
inline double load_f64(const std::uint8_t* bytes) noexcept { return std::bit_cast<double>(load_u64(bytes)); }

inline void store_u16(std::uint8_t* bytes, std::uint16_t value) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void store_u32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void store_u64(std::uint8_t* bytes, std::uint64_t value) noexcept {
  store_u32(bytes, static_cast<std::uint32_t>(value));
  store_u32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}
inline void store_f32(std::uint8_t* bytes, float value) noexcept {
  store_u32(bytes, std::bit_cast<std::uint32_t>(value));
}

// Uses FNV-1a's 32-bit offset basis and prime, XORing each byte in before multiplying; a count of
// zero returns the basis unchanged.
inline std::uint32_t fnv1a32(const std::uint8_t* bytes, std::size_t count) noexcept {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace kvz
