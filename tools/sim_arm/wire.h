#pragma once
// The Kelmor's wire format as the arm's controller board sees it, written
// from the protocol tables on their own (the product's codec is not used
// here, so each side checks the other):
//   FF FF | id | len = n + 2 | instruction | n parameters | sum
// with sum = 0xFF - ((id + len + instruction + parameters) mod 256).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim_arm {

using Bytes = std::vector<std::uint8_t>;

// One frame; `checksum_delta` is added to the correct checksum byte, so a
// non-zero value makes a frame the peer must refuse.
Bytes build_frame(std::uint8_t id, std::uint8_t instruction, std::span<const std::uint8_t> parameters,
                  std::uint8_t checksum_delta = 0);

struct Request {
  std::uint8_t id = 0;
  std::uint8_t instruction = 0;
  Bytes parameters;
  Bytes raw;  // the frame exactly as it arrived
  bool checksum_ok = true;
};

// Collects request frames from a byte stream. Bytes that cannot start a
// frame are skipped and counted.
class RequestCollector {
 public:
  void push(std::span<const std::uint8_t> bytes);
  // The next complete frame, if one is buffered.
  std::optional<Request> next();
  std::size_t skipped_bytes() const { return skipped_; }

 private:
  Bytes pending_;
  std::size_t skipped_ = 0;
};

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at);

}  // namespace sim_arm
