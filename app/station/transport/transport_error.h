#pragma once
// TransportError: every failure of the arm's serial transport as a value, each
// rendering one complete sentence.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "base/os_error.h"

namespace station {

// An I/O failure: an operating-system error, or a message of our own where
// the system gave no errno (a hang-up seen by poll).
struct IoFailure {
  int os_code = 0;  // errno, 0 for a message of our own
  std::string message;

  static IoFailure from_os(int code);
  static IoFailure from_message(std::string message);
  std::string text() const;
};

struct TransportError {
  struct Io {
    IoFailure error;
  };
  struct OpenFailed {
    std::string path;
    IoFailure error;
  };
  struct Closed {};
  struct UnsupportedBaud {
    std::uint32_t rate = 0;
  };
  struct Timeout {
    std::string what;
    std::chrono::nanoseconds after{};
  };
  struct ChecksumMismatch {
    std::uint8_t got = 0;
    std::uint8_t expected = 0;
  };
  struct BadFrame {
    std::string text;
  };
  struct PayloadTooLong {
    std::size_t length = 0;
    std::size_t limit = 0;
  };
  struct ServoIdOutOfRange {
    std::uint8_t id = 0;
  };
  struct ShortReply {
    std::string what;
    std::size_t need = 0;
    std::size_t got = 0;
  };

  using Variant = std::variant<Io, OpenFailed, Closed, UnsupportedBaud, Timeout, ChecksumMismatch, BadFrame,
                               PayloadTooLong, ServoIdOutOfRange, ShortReply>;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }

  static TransportError io(IoFailure error) { return {Io{std::move(error)}}; }
  static TransportError io_errno(int code) { return io(IoFailure::from_os(code)); }

  // The sentence shown to users.
  std::string text() const;
};

}  // namespace station
