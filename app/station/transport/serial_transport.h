#pragma once
// The arm's serial port and the packet exchange over it. One owner (the arm
// worker) uses it; requests are strictly sequential and nothing is locked.
//
// Opening is careful because the path comes from the page: only a terminal
// device is opened at all, and the port is locked for the transport's whole
// life so two stations can never drive one arm.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/transport/arm_packet.h"
#include "app/station/transport/serial_syscalls.h"
#include "app/station/transport/transport_error.h"
#include "base/unique_fd.h"

namespace station {

inline constexpr std::uint32_t kArmBaudRate = 1'000'000;
inline constexpr std::chrono::milliseconds kWriteTimeout{100};
inline constexpr std::chrono::milliseconds kPositionReadTimeout{500};

// The reasons opening refuses a path, as the open error shows them.
inline constexpr const char* kNotATerminal = "not a terminal device";
inline constexpr const char* kPortStillHeld = "still held by the previous station, which is finishing its last job";
inline constexpr const char* kInteriorNul = "serial path contains an interior NUL byte";

struct ReplyWanted {
  // The reply's instruction is 0x0B rather than the request's own.
  bool reply_is_0x0b = false;
  // Ids a reply may come from; empty accepts any.
  std::vector<std::uint8_t> accepted_ids;
  std::chrono::nanoseconds timeout = kPositionReadTimeout;
};

class SerialTransport {
 public:
  // Opens the port: a terminal device only, locked for this transport's
  // life, raw 8N1 at 1,000,000 baud, reads returning after one byte or
  // 100 ms, both queues flushed.
  static std::expected<SerialTransport, TransportError> open(std::string_view path,
                                                            SerialSyscalls& syscalls = real_serial_syscalls());

  SerialTransport(SerialTransport&&) = default;
  SerialTransport& operator=(SerialTransport&&) = default;

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Releases the port and its lock; later requests fail as Closed.
  void close() { fd_.reset(); }

  std::chrono::nanoseconds write_timeout() const { return write_timeout_; }
  std::chrono::nanoseconds position_read_timeout() const { return position_read_timeout_; }

 private:
  SerialTransport(std::string path, base::UniqueFd fd, SerialSyscalls& syscalls)
      : path_(std::move(path)), fd_(std::move(fd)), syscalls_(&syscalls) {}

  friend std::expected<std::vector<std::uint8_t>, TransportError> write_packet(SerialTransport&, std::uint8_t,
                                                                               std::uint8_t,
                                                                               std::span<const std::uint8_t>);
  friend std::expected<std::optional<ArmPacket>, TransportError> transact(SerialTransport&, std::uint8_t,
                                                                          std::span<const std::uint8_t>,
                                                                          const std::optional<ReplyWanted>&);

  std::string path_;
  base::UniqueFd fd_;
  SerialSyscalls* syscalls_;
  std::chrono::nanoseconds write_timeout_ = kWriteTimeout;
  std::chrono::nanoseconds position_read_timeout_ = kPositionReadTimeout;
  ReplyParser parser_;
};

// Writes one frame within the write time-out and waits (under the same
// deadline plus the frame's time on the wire) until the terminal has sent
// it. Returns the frame's bytes.
std::expected<std::vector<std::uint8_t>, TransportError> write_packet(SerialTransport& transport, std::uint8_t id,
                                                                      std::uint8_t instruction,
                                                                      std::span<const std::uint8_t> parameters);


// Writes one request to the controller (id 0xFF). Without `reply`, returns
// nothing once the frame is sent; otherwise the first reply packet with the
// expected instruction from an accepted id, skipping noise and other packets.
std::expected<std::optional<ArmPacket>, TransportError> transact(SerialTransport& transport, std::uint8_t instruction,
                                                                 std::span<const std::uint8_t> parameters,
                                                                 const std::optional<ReplyWanted>& reply);

}  // namespace station
