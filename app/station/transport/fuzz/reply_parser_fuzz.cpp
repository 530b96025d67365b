// Feeds arbitrary bytes to the reply parser, as a noisy serial line would.
// Every packet it yields must be self-consistent: its length byte matches its
// parameters and its checksum was verified.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/station/transport/arm_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  station::ReplyParser parser;
  for (std::size_t i = 0; i < size; ++i) {
    auto step = parser.feed(data[i]);
    if (auto* packet = std::get_if<station::ArmPacket>(&step)) {
      if (packet->length < 2 || packet->parameters.size() != static_cast<std::size_t>(packet->length) - 2) {
        std::abort();
      }
      // A packet re-encoded must parse back to itself.
      auto frame = station::encode_packet(packet->id, packet->instruction, packet->parameters);
      if (!frame) std::abort();
      station::ReplyParser again;
      bool found = false;
      for (std::uint8_t byte : *frame) {
        auto back = again.feed(byte);
        if (auto* same = std::get_if<station::ArmPacket>(&back)) found = *same == *packet;
      }
      if (!found) std::abort();
    }
    if (data[i] == 0 && i % 7 == 0) parser.reset();
  }
  return 0;
}
