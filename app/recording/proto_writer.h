#pragma once
// The proto3 wire format, written by hand: keys, varints, fixed-width
// numbers and length-delimited fields appended to one buffer. Large byte
// fields are never copied here; messages that carry one are split around it
// (see EncodedMessage) and the bytes go straight into the MCAP chunk.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace recording::proto {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

class Writer {
 public:
  void key(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | static_cast<std::uint8_t>(type)); }
  void varint(std::uint64_t value);
  void fixed32(std::uint32_t value);
  void fixed64(std::uint64_t value);

  // Singular fields; each leaves out its default (0, false, empty).
  void uint64_field(std::uint32_t field, std::uint64_t value) {
    if (value != 0) {
      key(field, WireType::varint);
      varint(value);
    }
  }
  void bool_field(std::uint32_t field, bool value) { uint64_field(field, value ? 1 : 0); }
  // Enums and int32 are 32-bit signed values widened to 64 bits, so a
  // negative value takes ten bytes.
  void int32_field(std::uint32_t field, std::int32_t value) {
    uint64_field(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
  void int64_field(std::uint32_t field, std::int64_t value) { uint64_field(field, static_cast<std::uint64_t>(value)); }
  void enum_field(std::uint32_t field, std::int32_t value) { int32_field(field, value); }
  // The one enum the schema wants even at 0 (SessionEvent.state).
  void enum_field_always(std::uint32_t field, std::int32_t value) {
    key(field, WireType::varint);
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
  void fixed32_field(std::uint32_t field, std::uint32_t value) {
    if (value != 0) {
      key(field, WireType::fixed32);
      fixed32(value);
    }
  }
  // Left out when it compares equal to 0.0 (so -0.0 too); NaN is written.
  void double_field(std::uint32_t field, double value);
  // Text is written as valid UTF-8: invalid bytes become U+FFFD, since
  // readers refuse a string field that is not UTF-8.
  void string_field(std::uint32_t field, std::string_view text);
  // A sub-message, written even when empty.
  void message_field(std::uint32_t field, const Writer& message) {
    key(field, WireType::length_delimited);
    varint(message.size());
    buffer_.append(message.buffer_);
  }
  // Packed repeated fields; left out when empty.
  void packed_doubles(std::uint32_t field, std::span<const double> values);
  void packed_enums(std::uint32_t field, std::span<const std::int32_t> values);
  // Key and length of a bytes field whose bytes the caller appends elsewhere.
  void bytes_header(std::uint32_t field, std::size_t length) {
    key(field, WireType::length_delimited);
    varint(length);
  }

  std::size_t size() const { return buffer_.size(); }
  const std::string& bytes() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
};

std::size_t varint_size(std::uint64_t value);

}  // namespace recording::proto
