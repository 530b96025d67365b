#pragma once
// The one error record of the backend towards the page. It carries catalogue
// keys, never translated text: the page looks up messageKey and actionKey and
// shows raw as the technical detail. Failed commands reject with its JSON
// object, and failed kvzframe requests carry the same object as their body.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"

namespace base {
struct TaskFailure;  // base/executor.h; callers of task_failure_command_error have it
}  // namespace base

namespace shell {

// A text that lives for the whole process: only literals and other constant
// expressions convert to it, so a record can keep a view without owning it.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&literal)[N]) : view_(literal, N - 1) {}  // NOLINT: implicit by design
  consteval StaticText(std::string_view constant) : view_(constant) {}         // NOLINT
  constexpr std::string_view view() const { return view_; }
  constexpr operator std::string_view() const { return view_; }  // NOLINT
  friend constexpr bool operator==(StaticText a, StaticText b) { return a.view_ == b.view_; }

 private:
  std::string_view view_;
};

// Which area failed. The stored values are part of the record's identity.
enum class ErrorSubsystem : std::uint8_t {
  device = 0,
  stream = 1,
  control = 2,
  record = 3,
  session = 4,
  diagnostics = 5,
  point_cloud = 6,
};

// "device", "stream", "control", "record", "session", "diagnostics", "pointCloud".
std::string_view subsystem_json_name(ErrorSubsystem subsystem);
// The message key constructors take when the caller names none. Session and
// stream share "errors.streamFailed"; only their JSON names differ.
StaticText default_message_key(ErrorSubsystem subsystem);

struct CommandError {
  std::string raw;  // always valid UTF-8
  // Codes and keys are literals that live for the whole process.
  StaticText code = "";
  StaticText message_key = "";
  std::optional<StaticText> action_key;
  // Written in ascending byte order of the keys; empty from every constructor.
  std::map<std::string, std::string> context;
  bool retryable = true;
  ErrorSubsystem subsystem = ErrorSubsystem::device;

  // The compact JSON object: code, severity, subsystem, retryable, messageKey,
  // actionKey (null when absent), context ({} when empty), raw, in this order.
  std::string to_json() const;
};

inline constexpr StaticText kRetryAction = "actions.retry";

// The JSON object as a value, for command rejections.
base::json::Ordered diagnostic_error_json(const CommandError& error);
// The same object as bytes, for the body of a failed kvzframe request.
std::vector<std::uint8_t> command_error_json_bytes(const CommandError& error);

// The general family: the subsystem's default message key, "actions.retry",
// retryable. Texts that are not valid UTF-8 get U+FFFD for each bad sequence.
CommandError command_error(StaticText code, ErrorSubsystem subsystem, std::string_view text);
CommandError command_error_from_text(StaticText code, ErrorSubsystem subsystem, std::string&& text);
CommandError task_failure_command_error(StaticText code, ErrorSubsystem subsystem,
                                        const base::TaskFailure& failure);
// `parser_error` is the URL parser's own text for a kvzframe request it could not read.
CommandError url_parse_command_error(std::string_view parser_error);
CommandError downloads_unavailable_error(std::string&& text);

// Poisoned locks. The guard was already released by base::Guarded::lock(), so
// the next command can take the lock again and find it still poisoned.
CommandError sdk_state_lock_error(base::Poisoned);
CommandError diagnostics_state_lock_error(base::Poisoned);

// Support-bundle export failures.
CommandError diagnostics_serialize_error(std::string_view writer_error);
// `code` is "DIAGNOSTICS_EXPORT_WRITE_FAILED" or "DIAGNOSTICS_EXPORT_FINALIZE_FAILED";
// raw is the system's message with " (os error N)".
CommandError diagnostics_io_error(StaticText code, int os_error);

// The device-control family: not retryable, no action, message key chosen by
// the caller (CONTROL_UNAVAILABLE, CONTROL_READ_FAILED, CONTROL_APPLY_FAILED,
// CONTROL_APPLY_MISMATCH, CONTROL_INVALID_SETTINGS, CONTROL_STATE_FAILED).
CommandError control_command_error(StaticText code, StaticText message_key, std::string_view text);
CommandError control_state_lock_error(StaticText message_key, base::Poisoned);

}  // namespace shell
