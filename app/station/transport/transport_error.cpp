/*
 * This code turns each TransportError alternative into the single sentence users see. TextOf has
 * one overload per alternative, and text() dispatches on the variant with std::visit, so adding an
 * alternative without an overload fails to compile. IoFailure holds either an errno with the
 * system's text for it, or a message of its own with code 0. Its text is nested inside the Io and
 * OpenFailed sentences.
 */
#include "app/station/transport/transport_error.h"

#include <fmt/format.h>

#include "app/station/transport/duration_text.h"

namespace station {

// The message is the system's text for the code, which tests show as "Input/output error (os error
// 5)" for 5.
IoFailure IoFailure::from_os(int code) { return IoFailure{code, base::os_error_text(code)}; }

// Code 0 marks a message that has no errno behind it.
IoFailure IoFailure::from_message(std::string message) { return IoFailure{0, std::move(message)}; }

std::string IoFailure::text() const { return message; }

namespace {

struct TextOf {
  std::string operator()(const TransportError::Io& e) const { return fmt::format("serial I/O error: {}", e.error.text()); }
  std::string operator()(const TransportError::OpenFailed& e) const {
    return fmt::format("failed to open serial port {}: {}", e.path, e.error.text());
  }
  std::string operator()(const TransportError::Closed&) const { return "transport is closed"; }
  std::string operator()(const TransportError::UnsupportedBaud& e) const {
    return fmt::format("unsupported baud rate {}; Kelmor uses 1_000_000", e.rate);
  }
  std::string operator()(const TransportError::Timeout& e) const {
    // duration_text renders the time; tests show both "500ms" and "100.06ms".
    return fmt::format("timed out after {} waiting for {}", duration_text(e.after), e.what);
  }
  std::string operator()(const TransportError::ChecksumMismatch& e) const {
    return fmt::format("checksum mismatch: got 0x{:02X}, expected 0x{:02X}", e.got, e.expected);
  }
  std::string operator()(const TransportError::BadFrame& e) const { return fmt::format("bad frame: {}", e.text); }
  std::string operator()(const TransportError::PayloadTooLong& e) const {
    return fmt::format("payload too long: {} bytes exceeds the {}-byte limit of the u8 length field", e.length,
                       e.limit);
  }
  std::string operator()(const TransportError::ServoIdOutOfRange& e) const {
    // The range in the text is fixed; only the offending id varies.
    return fmt::format("servo id {} is out of range 1..=6", e.id);
  }
  std::string operator()(const TransportError::ShortReply& e) const {
    return fmt::format("{} reply too short: need {} bytes, got {}", e.what, e.need, e.got);
  }
};

}  // namespace

std::string TransportError::text() const { return std::visit(TextOf{}, value); }

}  // namespace station
