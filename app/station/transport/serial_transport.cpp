#include "app/station/transport/serial_transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/result.h"

namespace station {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Unix98 pseudo-terminal slaves have no sysfs node; their majors are fixed.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// One byte on the wire is 10 bits at 1,000,000 baud: 10 µs.
constexpr nanoseconds kByteWireTime{10'000};

std::unexpected<TransportError> open_failed(std::string_view path, IoFailure error) {
  return std::unexpected(TransportError{TransportError::OpenFailed{std::string(path), std::move(error)}});
}

std::unexpected<TransportError> io_errno(int code) { return std::unexpected(TransportError::io_errno(code)); }

std::unexpected<TransportError> timeout(std::string what, nanoseconds after) {
  return std::unexpected(TransportError{TransportError::Timeout{std::move(what), after}});
}

// A character device of the tty class, or a pseudo-terminal slave.
bool is_terminal_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned major_number = major(st.st_rdev);
  if (major_number >= kPtySlaveMajorFirst && major_number <= kPtySlaveMajorLast) return true;
  std::error_code error;
  const auto subsystem = std::filesystem::read_symlink(
      fmt::format("/sys/dev/char/{}:{}/subsystem", major_number, minor(st.st_rdev)), error);
  return !error && subsystem.filename() == "tty";
}

std::expected<speed_t, TransportError> termios_speed(std::uint32_t baud) {
  switch (baud) {
    case 1'000'000: return B1000000;
    default: return std::unexpected(TransportError{TransportError::UnsupportedBaud{baud}});
  }
}

std::expected<void, TransportError> configure_port(SerialSyscalls& sys, int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return io_errno(errno);
  ::cfmakeraw(&settings);
  // cfmakeraw leaves PARODD as the last user of the port set it.
  settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  const speed_t speed = TRY(termios_speed(kArmBaudRate));
  if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) return io_errno(errno);
  // A read returns as soon as one byte is there, or empty after 100 ms.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 1;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return io_errno(errno);
  // Bytes left from before would be read as the first reply.
  if (sys.flush_both(fd) != 0) return io_errno(errno);
  return {};
}

// Whole milliseconds for poll: at least 1 while time remains.
int poll_millis(nanoseconds remaining) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  if (ms < 1) return 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::unexpected<TransportError> revents_failure(std::string_view path, short revents) {
  return std::unexpected(TransportError::io(IoFailure::from_message(
      fmt::format("serial port {} reported poll revents 0x{:X}", path, static_cast<unsigned short>(revents)))));
}

constexpr short kPortGone = POLLERR | POLLHUP | POLLNVAL;

// The drain has a deadline: an adapter that stops accepting data must not
// hold the arm worker forever.
std::expected<void, TransportError> drain(SerialSyscalls& sys, int fd, Clock::time_point deadline,
                                          nanoseconds allowed) {
  for (;;) {
    int queued = 0;
    if (sys.output_queue(fd, &queued) != 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    if (queued <= 0) return {};
    const auto now = Clock::now();
    if (now >= deadline) return timeout("serial drain", allowed);
    const nanoseconds wait = std::clamp<nanoseconds>(kByteWireTime * queued, nanoseconds{50'000},
                                                     nanoseconds{1'000'000});
    std::this_thread::sleep_for(std::min<nanoseconds>(wait, deadline - now));
  }
}

}  // namespace

std::expected<SerialTransport, TransportError> SerialTransport::open(std::string_view path, SerialSyscalls& syscalls) {
  if (path.find('\0') != std::string_view::npos) return open_failed(path, IoFailure::from_message(kInteriorNul));
  const std::string path_text(path);

  // Opening an arbitrary character device can have side effects, so look
  // before opening.
  struct stat st {};
  if (::stat(path_text.c_str(), &st) != 0) return open_failed(path, IoFailure::from_os(errno));
  if (!is_terminal_device(st)) return open_failed(path, IoFailure::from_message(kNotATerminal));

  base::UniqueFd fd(::open(path_text.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return io_errno(errno);
  if (!::isatty(fd.get())) return open_failed(path, IoFailure::from_message(kNotATerminal));
  // Root bypasses TIOCEXCL, so the lock is an advisory one every station takes.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return open_failed(path, IoFailure::from_message(kPortStillHeld));
    return io_errno(errno);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return io_errno(errno);
  TRY(configure_port(syscalls, fd.get()));
  return SerialTransport(path_text, std::move(fd), syscalls);
}

std::expected<std::vector<std::uint8_t>, TransportError> write_packet(SerialTransport& transport, std::uint8_t id,
                                                                      std::uint8_t instruction,
                                                                      std::span<const std::uint8_t> parameters) {
  std::vector<std::uint8_t> frame = TRY(encode_packet(id, instruction, parameters));
  if (!transport.is_open()) return std::unexpected(TransportError{TransportError::Closed{}});
  SerialSyscalls& sys = *transport.syscalls_;
  const int fd = transport.fd_.get();
  const nanoseconds write_timeout = transport.write_timeout_;
  const auto deadline = Clock::now() + write_timeout;

  std::size_t written = 0;
  while (written < frame.size()) {
    const auto now = Clock::now();
    if (now >= deadline) return timeout("serial write", write_timeout);
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = sys.poll(&waiting, 1, poll_millis(deadline - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    // poll counts whole milliseconds; the check above decides when time is up.
    if (ready == 0) continue;
    if (waiting.revents & kPortGone) return revents_failure(transport.path_, waiting.revents);
    const ssize_t n = sys.write(fd, frame.data() + written, frame.size() - written);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return io_errno(errno);
    }
    written += static_cast<std::size_t>(n);
  }

  const nanoseconds wire_time = kByteWireTime * static_cast<long>(frame.size());
  TRY(drain(sys, fd, deadline + wire_time, write_timeout + wire_time));
  return frame;
}

std::expected<std::optional<ArmPacket>, TransportError> transact(SerialTransport& transport, std::uint8_t instruction,
                                                                 std::span<const std::uint8_t> parameters,
                                                                 const std::optional<ReplyWanted>& reply) {
  TRY(write_packet(transport, kControllerId, instruction, parameters));
  if (!reply) return std::optional<ArmPacket>{};

  const std::uint8_t wanted_instruction = reply->reply_is_0x0b ? kReadPositions : instruction;
  const auto deadline = Clock::now() + reply->timeout;
  const auto timed_out = [&] {
    return timeout(fmt::format("response cmd=0x{:02X}", wanted_instruction), reply->timeout);
  };
  SerialSyscalls& sys = *transport.syscalls_;
  const int fd = transport.fd_.get();
  ReplyParser& parser = transport.parser_;

  for (;;) {
    if (Clock::now() >= deadline) return timed_out();
    parser.reset();
    std::optional<ArmPacket> packet;
    while (!packet) {
      const auto now = Clock::now();
      if (now >= deadline) return timed_out();
      // The deadline holds whatever the terminal's settings say: another
      // opener of the port (the lock is advisory) may have set VMIN=1
      // VTIME=0, and a read would then wait for a byte forever.
      pollfd waiting{fd, POLLIN, 0};
      const int ready = sys.poll(&waiting, 1, poll_millis(deadline - now));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return io_errno(errno);
      }
      if (ready == 0) continue;  // poll counts whole milliseconds; the check above decides
      if (!(waiting.revents & POLLIN) && (waiting.revents & kPortGone)) {
        return revents_failure(transport.path_, waiting.revents);
      }
      std::uint8_t byte = 0;
      const ssize_t n = sys.read(fd, &byte, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return io_errno(errno);
      }
      if (n == 0) {
        // Usually the terminal's read timer. A port that hung up also reads
        // empty, at once and forever; say so instead of spinning to the
        // time-out.
        pollfd probe{fd, POLLIN, 0};
        if (sys.poll(&probe, 1, 0) > 0 && (probe.revents & kPortGone)) {
          return revents_failure(transport.path_, probe.revents);
        }
        continue;
      }
      auto step = parser.feed(byte);
      if (auto* mismatch = std::get_if<TransportError::ChecksumMismatch>(&step)) {
        return std::unexpected(TransportError{*mismatch});
      }
      if (auto* complete = std::get_if<ArmPacket>(&step)) packet = std::move(*complete);
    }
    const bool id_accepted = reply->accepted_ids.empty() ||
                             std::find(reply->accepted_ids.begin(), reply->accepted_ids.end(), packet->id) !=
                                 reply->accepted_ids.end();
    if (packet->instruction == wanted_instruction && id_accepted) return packet;
  }
}

}  // namespace station
