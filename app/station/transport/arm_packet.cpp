/*
 * Builds request frames and parses reply frames in the header, id, length, instruction,
 * parameters, checksum layout. encode_packet and ReplyParser share packet_checksum, so a frame
 * encoded here parses back to the same packet.
 */
#include "app/station/transport/arm_packet.h"

namespace station {

std::uint8_t packet_checksum(std::uint8_t id, std::uint8_t length, std::uint8_t instruction,
                             std::span<const std::uint8_t> parameters) {
  // The sum is kept in an unsigned int and truncated after inverting: id 1, length 4, instruction
  // 3 and parameters {0x2B, 0x01} sum to 52, and ~52 & 0xFF is 203.
  unsigned sum = id + length + instruction;
  for (std::uint8_t byte : parameters) sum += byte;
  return static_cast<std::uint8_t>(~sum & 0xFF);
}

std::expected<std::vector<std::uint8_t>, TransportError> encode_packet(std::uint8_t id, std::uint8_t instruction,
                                                                       std::span<const std::uint8_t> parameters) {
  if (parameters.size() > kMaxParameterBytes) {
    return std::unexpected(TransportError{TransportError::PayloadTooLong{parameters.size(), kMaxParameterBytes}});
  }
  // length also counts the instruction and checksum bytes, so at most 253 parameters keep it
  // within 255.
  const auto length = static_cast<std::uint8_t>(parameters.size() + 2);
  std::vector<std::uint8_t> frame;
  frame.reserve(parameters.size() + 6);
  frame.insert(frame.end(), {0xFF, 0xFF, id, length, instruction});
  frame.insert(frame.end(), parameters.begin(), parameters.end());
  frame.push_back(packet_checksum(id, length, instruction, parameters));
  return frame;
}

void append_u16le(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void ReplyParser::reset() {
  state_ = State::Header1;
  parameters_.clear();
}

ReplyParser::Step ReplyParser::feed(std::uint8_t byte) {
  switch (state_) {
    case State::Header1:
      if (byte == 0xFF) state_ = State::Header2;
      return NeedMore{};
    case State::Header2:
      // An FF followed by any other byte restarts the header search.
      state_ = byte == 0xFF ? State::Id : State::Header1;
      return NeedMore{};
    case State::Id:
      id_ = byte;
      state_ = State::Length;
      return NeedMore{};
    case State::Length:
      length_ = byte;
      // A length below 2 cannot cover instruction and checksum, so the frame is dropped and the
      // search restarts.
      state_ = length_ < 2 ? State::Header1 : State::Instruction;
      return NeedMore{};
    case State::Instruction:
      instruction_ = byte;
      parameters_.clear();
      // Length 2 means no parameters, so the next byte is the checksum.
      state_ = length_ < 3 ? State::Checksum : State::Parameters;
      return NeedMore{};
    case State::Parameters:
      parameters_.push_back(byte);
      if (parameters_.size() + 2 >= length_) state_ = State::Checksum;
      return NeedMore{};
    case State::Checksum: {
      // The state resets before the verdict, so the parser is ready for the next frame after a
      // match or a mismatch alike.
      state_ = State::Header1;
      const std::uint8_t expected = packet_checksum(id_, length_, instruction_, parameters_);
      if (byte != expected) return TransportError::ChecksumMismatch{byte, expected};
      return ArmPacket{id_, length_, instruction_, parameters_};
    }
  }
  return NeedMore{};
}

}  // namespace station
