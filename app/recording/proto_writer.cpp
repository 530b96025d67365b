/*
 * Appends protobuf wire encoding to buffer_: base-128 varints, fixed-width values copied in native
 * byte order (which the assert pins to little-endian), and field writers that skip zero doubles,
 * empty strings and empty lists.
 */
#include "app/recording/proto_writer.h"

#include <bit>
#include <cstring>

#include "base/utf8.h"

namespace recording::proto {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

// Seven bits per byte, high bit set while more follow; e.g. 300 gives 0xAC 0x02. A 64-bit value
// needs at most 10 bytes.
void Writer::varint(std::uint64_t value) {
  char bytes[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<char>(value);
  buffer_.append(bytes, n);
}

void Writer::fixed32(std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  buffer_.append(bytes, 4);
}

void Writer::fixed64(std::uint64_t value) {
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  buffer_.append(bytes, 8);
}

void Writer::double_field(std::uint32_t field, double value) {
  // -0.0 also compares equal to 0.0, so it is dropped too.
  if (value == 0.0) return;
  key(field, WireType::fixed64);
  fixed64(std::bit_cast<std::uint64_t>(value));
}

void Writer::string_field(std::uint32_t field, std::string_view text) {
  if (text.empty()) return;
  key(field, WireType::length_delimited);
  if (base::is_valid_utf8(text)) {
    varint(text.size());
    buffer_.append(text);
  } else {
    // The prefix uses the sanitized length, since that is what gets appended.
    const std::string clean = base::sanitize_utf8(text);
    varint(clean.size());
    buffer_.append(clean);
  }
}

void Writer::packed_doubles(std::uint32_t field, std::span<const double> values) {
  if (values.empty()) return;
  key(field, WireType::length_delimited);
  varint(values.size() * 8);
  for (double v : values) fixed64(std::bit_cast<std::uint64_t>(v));
}

void Writer::packed_enums(std::uint32_t field, std::span<const std::int32_t> values) {
  if (values.empty()) return;
  std::size_t length = 0;
  // The length prefix comes before the values, so it is summed first; negatives are sign-extended
  // and take 10 bytes each.
  for (auto v : values) length += varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  key(field, WireType::length_delimited);
  varint(length);
  for (auto v : values) varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace recording::proto
