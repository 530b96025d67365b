/*
 * Builds and checks vendor-control frames byte by byte: a 28-byte header, then the payload, then a
 * trailing FNV-1a word over every byte before it. build_control_request writes request frames.
 * reply_matches validates a received buffer with check_vendor_control_frame, reads its header with
 * read_control_header and compares type, sequence and parameter.
 */
#include "control/frame.h"

#include <cstring>

#include <cstdio>
#include <cstdlib>

namespace kvz {

std::vector<std::uint8_t> build_control_request(std::uint16_t message_type, std::uint32_t sequence,
                                                std::uint32_t parameter, std::span<const std::uint8_t> payload) {
  // The function has no error return, so an oversized payload aborts the process instead.
  if (payload.size() > kControlMaxRequestPayload) {  // every caller passes a fixed-size payload
    std::fputs("kvz: vendor-control request payload above 32 bytes\n", stderr);
    std::abort();
  }
  // The length is 32 plus the payload: an 8-byte payload gives a 40-byte frame with the check word
  // at byte 36.
  std::vector<std::uint8_t> frame(kControlFrameOverhead + payload.size(), 0);
  std::memcpy(frame.data(), "ZOLP", 4);
  store_u16(&frame[4], 1);
  store_u16(&frame[6], kControlHeaderSize);
  store_u16(&frame[8], message_type);
  store_u16(&frame[10], 0);
  store_u32(&frame[12], sequence);
  store_u32(&frame[16], parameter);
  store_u16(&frame[20], static_cast<std::uint16_t>(payload.size()));
  store_u16(&frame[22], static_cast<std::uint16_t>(frame.size()));
  store_u32(&frame[24], 0);
  if (!payload.empty()) std::memcpy(&frame[kControlHeaderSize], payload.data(), payload.size());
  const std::size_t check_at = frame.size() - 4;
  store_u32(&frame[check_at], fnv1a32(frame.data(), check_at));
  return frame;
}

bool check_vendor_control_frame(const std::uint8_t* bytes, std::size_t count) noexcept {
  if (bytes == nullptr || count < kControlFrameOverhead) return false;
  if (std::memcmp(bytes, "ZOLP", 4) != 0) return false;
  if (load_u16(bytes + 4) != 1 || load_u16(bytes + 6) != kControlHeaderSize) return false;
  const std::uint16_t total = load_u16(bytes + 22);
  if (total != count) return false;
  // Together with the total-length check, this fixes the declared payload length: a 40-byte frame
  // must declare 8.
  if (load_u16(bytes + 20) != total - kControlFrameOverhead) return false;
  return load_u32(bytes + total - 4) == fnv1a32(bytes, total - 4u);
}

ControlHeader read_control_header(const std::uint8_t* frame) noexcept {
  return ControlHeader{load_u16(frame + 8),  load_u16(frame + 10), load_u32(frame + 12), load_u32(frame + 16),
                       load_u16(frame + 20), load_u16(frame + 22), load_u32(frame + 24)};
}

bool reply_matches(const std::uint8_t* reply, std::size_t count, std::uint16_t message_type,
                   std::uint32_t sequence, std::uint32_t parameter) noexcept {
  // The 60-byte upper bound leaves at most 28 payload bytes; the lower bound repeats the check's
  // minimum of 32.
  if (count < kControlFrameOverhead || count > kControlReplyCapacity) return false;
  if (!check_vendor_control_frame(reply, count)) return false;
  const ControlHeader header = read_control_header(reply);
  return header.message_type == message_type && header.sequence == sequence && header.parameter == parameter;
}

}  // namespace kvz
