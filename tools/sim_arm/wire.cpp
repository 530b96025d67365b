/*
 * Builds and parses frames in the board's wire format. build_frame lays out a frame and computes
 * its sum. RequestCollector buffers stream bytes, drops noise before a header and cuts out whole
 * frames, checking each sum by rebuilding the frame. le16 reads little-endian values.
 */
#include "tools/sim_arm/wire.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace sim_arm {

Bytes build_frame(std::uint8_t id, std::uint8_t instruction, std::span<const std::uint8_t> parameters,
                  std::uint8_t checksum_delta) {
  const unsigned len = static_cast<unsigned>(parameters.size()) + 2;
  Bytes out{0xFF, 0xFF, id, static_cast<std::uint8_t>(len), instruction};
  out.insert(out.end(), parameters.begin(), parameters.end());
  // Starts after the two FF bytes. Adding checksum_delta wraps modulo 256 in the byte cast.
  const unsigned total = std::accumulate(out.begin() + 2, out.end(), 0u);
  out.push_back(static_cast<std::uint8_t>(0xFF - (total % 256) + checksum_delta));
  return out;
}

void RequestCollector::push(std::span<const std::uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

std::optional<Request> RequestCollector::next() {
  static constexpr std::uint8_t kHeader[] = {0xFF, 0xFF};
  for (;;) {
    const auto header = std::search(pending_.begin(), pending_.end(), std::begin(kHeader), std::end(kHeader));
    std::size_t drop = static_cast<std::size_t>(header - pending_.begin());
    // A lone trailing FF may begin the next frame.
    if (header == pending_.end() && !pending_.empty() && pending_.back() == 0xFF) --drop;
    skipped_ += drop;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(drop));
    // The len byte sits at index 3, after the header and id.
    if (pending_.size() < 4) return std::nullopt;
    const std::size_t len = pending_[3];
    // Below 2 leaves no room for instruction and sum. Only the two header bytes are skipped, so a
    // real header just after can still be found.
    if (len < 2) {  // cannot be a frame: step past this header
      skipped_ += 2;
      pending_.erase(pending_.begin(), pending_.begin() + 2);
      continue;
    }
    const std::size_t total = 4 + len;  // header, id, len, then len bytes (instruction, params, sum)
    if (pending_.size() < total) return std::nullopt;
    Request request;
    request.raw.assign(pending_.begin(), pending_.begin() + static_cast<long>(total));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
    request.id = request.raw[2];
    request.instruction = request.raw[4];
    // Everything between the instruction and the sum; len 2 gives no parameters.
    request.parameters.assign(request.raw.begin() + 5, request.raw.end() - 1);
    const Bytes rebuilt = build_frame(request.id, request.instruction, request.parameters);
    // A bad frame is still returned, so the caller can log it.
    request.checksum_ok = rebuilt.back() == request.raw.back();
    return request;
  }
}

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Needs bytes at at and at + 1; callers check parameter sizes first.
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace sim_arm
