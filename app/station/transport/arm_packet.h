#pragma once
// The Kelmor's frame, both directions:
//   FF FF | id | length = n + 2 | instruction | n parameter bytes | checksum
// checksum = ~(id + length + instruction + parameters) & 0xFF.
// Multi-byte parameter values are little-endian.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "app/station/transport/transport_error.h"

namespace station {

inline constexpr std::uint8_t kControllerId = 0xFF;
// The controller answers from either of these ids.
inline constexpr std::uint8_t kControllerReplyId = 0x5A;
inline constexpr std::size_t kMaxParameterBytes = 253;  // length byte 255

// Requests the station sends.
inline constexpr std::uint8_t kReadPositions = 0x0B;
inline constexpr std::uint8_t kExactMove = 0x33;
inline constexpr std::uint8_t kSyncMove = 0x45;
inline constexpr std::uint8_t kWriteRegister = 0x03;
inline constexpr std::uint8_t kTorqueRegister = 0x28;

struct ArmPacket {
  std::uint8_t id = 0;
  std::uint8_t length = 0;
  std::uint8_t instruction = 0;
  std::vector<std::uint8_t> parameters;

  friend bool operator==(const ArmPacket&, const ArmPacket&) = default;
};

std::uint8_t packet_checksum(std::uint8_t id, std::uint8_t length, std::uint8_t instruction,
                             std::span<const std::uint8_t> parameters);

// The whole frame, or PayloadTooLong for 254 parameter bytes or more.
std::expected<std::vector<std::uint8_t>, TransportError> encode_packet(std::uint8_t id, std::uint8_t instruction,
                                                                       std::span<const std::uint8_t> parameters);

// Appends a 16-bit value little-endian.
void append_u16le(std::vector<std::uint8_t>& out, std::uint16_t value);

// The reply parser, fed one byte at a time. A checksum mismatch is reported,
// not skipped: the caller fails the whole request on it.
class ReplyParser {
 public:
  struct NeedMore {};
  using Step = std::variant<NeedMore, ArmPacket, TransportError::ChecksumMismatch>;

  // Back to waiting for the first header byte. The parameter buffer keeps its
  // capacity, so replies reuse it.
  void reset();
  Step feed(std::uint8_t byte);

 private:
  enum class State { Header1, Header2, Id, Length, Instruction, Parameters, Checksum };
  State state_ = State::Header1;
  std::uint8_t id_ = 0;
  std::uint8_t length_ = 0;
  std::uint8_t instruction_ = 0;
  std::vector<std::uint8_t> parameters_;
};

}  // namespace station
