/*
 * Checks the transport's duration text, the message of every TransportError variant, and
 * encode_packet's byte layout and length limit, using table-driven cases. Each case compares
 * against an exact expected string or byte vector, so any change in wording or encoding shows up
 * as a literal mismatch.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "app/station/transport/arm_packet.h"
#include "app/station/transport/duration_text.h"
#include "app/station/transport/transport_error.h"

namespace station {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, CompactFormWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Case cases[] = {
      {0ns, "0ns"},         {999ns, "999ns"},       {1us, "1µs"},         {1500ns, "1.5µs"},
      {100ms, "100ms"},     {500ms, "500ms"},       {100060us, "100.06ms"}, {1500ms, "1.5s"},
      {20s, "20s"},         {1s + 1ns, "1.000000001s"}, {999999ns, "999.999µs"},
  };
  // Streaming the nanosecond count names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.in), c.out) << c.in.count();
}

TEST(TransportErrorText, EveryVariant) {
  using E = TransportError;
  struct Case {
    TransportError error;
    const char* text;
  };
  const Case cases[] = {
      {E::io_errno(EIO), "serial I/O error: Input/output error (os error 5)"},
      {E{E::OpenFailed{"/dev/ttyACM0", IoFailure::from_message("not a terminal device")}},
       "failed to open serial port /dev/ttyACM0: not a terminal device"},
      {E{E::Closed{}}, "transport is closed"},
      {E{E::UnsupportedBaud{9600}}, "unsupported baud rate 9600; Kelmor uses 1_000_000"},
      {E{E::Timeout{"response cmd=0x0B", 500ms}}, "timed out after 500ms waiting for response cmd=0x0B"},
      {E{E::ChecksumMismatch{0x0A, 0xF3}}, "checksum mismatch: got 0x0A, expected 0xF3"},
      {E{E::BadFrame{"request 0x0B completed without a reply frame"}},
       "bad frame: request 0x0B completed without a reply frame"},
      {E{E::PayloadTooLong{254, 253}}, "payload too long: 254 bytes exceeds the 253-byte limit of the u8 length field"},
      {E{E::ServoIdOutOfRange{7}}, "servo id 7 is out of range 1..=6"},
      {E{E::ShortReply{"coordinates", 6, 5}}, "coordinates reply too short: need 6 bytes, got 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ArmPacket, WorkedExamplesAndTheLengthLimit) {
  const std::uint8_t torque[] = {0x28, 0x01};
  const std::uint8_t move[] = {0x02, 0x00, 0x08, 0xC8, 0x00};
  // These frames read FF FF, id, length, instruction, parameters, checksum, with the length equal
  // to the parameter count plus 2. The checksum is the inverted low byte of the sum from id on:
  // 0xFF + 0x02 + 0x0B = 0x10C, low byte 0x0C, inverted 0xF3.
  EXPECT_EQ(*encode_packet(0xFF, 0x0B, {}), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}));
  EXPECT_EQ(*encode_packet(0x03, 0x03, torque),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0x03, 0x04, 0x03, 0x28, 0x01, 0xCC}));
  EXPECT_EQ(*encode_packet(0xFF, 0x33, move),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x07, 0x33, 0x02, 0x00, 0x08, 0xC8, 0x00, 0xF4}));
  const std::vector<std::uint8_t> longest(253, 0x11), too_long(254, 0x11);
  // 253 parameters plus 2 is 255, the largest value the u8 length byte holds; 254 would need 256,
  // so encoding refuses it.
  EXPECT_EQ(encode_packet(0xFF, 0x10, longest)->at(3), 255);
  EXPECT_EQ(encode_packet(0xFF, 0x10, too_long).error().text(),
            "payload too long: 254 bytes exceeds the 253-byte limit of the u8 length field");
}

}  // namespace
}  // namespace station
