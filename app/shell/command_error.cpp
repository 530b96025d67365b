/*
 * Builds CommandError values, the structured errors the shell returns for failed commands, and
 * writes them as JSON. Nearly every constructor goes through retryable_error, which takes its
 * message key from the subsystem and marks the error retryable with the retry action. Control
 * errors are the exception: not retryable, no action, and a message key chosen by the caller.
 */
#include "app/shell/command_error.h"

#include "app/shell/record_text.h"
#include "base/executor.h"
#include "base/os_error.h"
#include "base/result.h"

namespace shell {
namespace {

// One fixed text for every poisoned lock error, whichever state it guarded.
constexpr StaticText kPoisonedLockText = std::string_view(base::Poisoned::kText);

// The context starts empty; callers that need context entries add them after construction.
CommandError retryable_error(StaticText code, ErrorSubsystem subsystem, std::string&& raw) {
  return CommandError{
      .raw = record_text(std::move(raw)),
      .code = code,
      .message_key = default_message_key(subsystem),
      .action_key = kRetryAction,
      .context = {},
      .retryable = true,
      .subsystem = subsystem,
  };
}

}  // namespace

// Names used in the JSON subsystem field; point_cloud is written as "pointCloud".
std::string_view subsystem_json_name(ErrorSubsystem subsystem) {
  switch (subsystem) {
    case ErrorSubsystem::device: return "device";
    case ErrorSubsystem::stream: return "stream";
    case ErrorSubsystem::control: return "control";
    case ErrorSubsystem::record: return "record";
    case ErrorSubsystem::session: return "session";
    case ErrorSubsystem::diagnostics: return "diagnostics";
    case ErrorSubsystem::point_cloud: return "pointCloud";
  }
  base::invariant_failed("ErrorSubsystem holds a value outside its enumeration");
}

StaticText default_message_key(ErrorSubsystem subsystem) {
  switch (subsystem) {
    case ErrorSubsystem::device: return "errors.deviceEnumerationFailed";
    case ErrorSubsystem::stream: return "errors.streamFailed";
    case ErrorSubsystem::control: return "errors.controlApplyFailed";
    case ErrorSubsystem::record: return "errors.recordingFailed";
    // Session errors share the stream failure message key.
    case ErrorSubsystem::session: return "errors.streamFailed";
    case ErrorSubsystem::diagnostics: return "errors.diagnosticsFailed";
    case ErrorSubsystem::point_cloud: return "errors.pointCloudFailed";
  }
  base::invariant_failed("ErrorSubsystem holds a value outside its enumeration");
}

base::json::Ordered diagnostic_error_json(const CommandError& error) {
  base::json::Ordered context = base::json::Ordered::object();
  for (const auto& [key, value] : error.context) context[key] = value;

  base::json::Ordered object = base::json::Ordered::object();
  object["code"] = error.code.view();
  object["severity"] = "error";
  object["subsystem"] = subsystem_json_name(error.subsystem);
  object["retryable"] = error.retryable;
  object["messageKey"] = error.message_key.view();
  // A missing action key is written as JSON null, not left out.
  object["actionKey"] = error.action_key ? base::json::Ordered(error.action_key->view()) : base::json::Ordered();
  object["context"] = std::move(context);
  object["raw"] = error.raw;
  return object;
}

std::string CommandError::to_json() const { return base::json::dump_compact(diagnostic_error_json(*this)); }

// The compact JSON text as bytes.
std::vector<std::uint8_t> command_error_json_bytes(const CommandError& error) {
  const std::string text = error.to_json();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

CommandError command_error(StaticText code, ErrorSubsystem subsystem, std::string_view text) {
  return retryable_error(code, subsystem, std::string(text));
}

CommandError command_error_from_text(StaticText code, ErrorSubsystem subsystem, std::string&& text) {
  return retryable_error(code, subsystem, std::move(text));
}

// Only the failure's message becomes the raw text.
CommandError task_failure_command_error(StaticText code, ErrorSubsystem subsystem, const base::TaskFailure& failure) {
  return retryable_error(code, subsystem, std::string(failure.message));
}

CommandError url_parse_command_error(std::string_view parser_error) {
  return retryable_error("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::point_cloud, std::string(parser_error));
}

CommandError downloads_unavailable_error(std::string&& text) {
  return retryable_error("CAPTURE_DOWNLOADS_UNAVAILABLE", ErrorSubsystem::record, std::move(text));
}

CommandError sdk_state_lock_error(base::Poisoned) {
  return retryable_error("DEVICE_SDK_STATE_FAILED", ErrorSubsystem::device, std::string(kPoisonedLockText));
}

CommandError diagnostics_state_lock_error(base::Poisoned) {
  return retryable_error("DIAGNOSTICS_STATE_FAILED", ErrorSubsystem::diagnostics, std::string(kPoisonedLockText));
}

CommandError diagnostics_serialize_error(std::string_view writer_error) {
  return retryable_error("DIAGNOSTICS_EXPORT_SERIALIZE_FAILED", ErrorSubsystem::diagnostics,
                         std::string(writer_error));
}

// The raw text is the OS text for the error number.
CommandError diagnostics_io_error(StaticText code, int os_error) {
  return retryable_error(code, ErrorSubsystem::diagnostics, base::os_error_text(os_error));
}

// Unlike retryable_error, this leaves out the action key, sets retryable false and takes the
// message key from the caller.
CommandError control_command_error(StaticText code, StaticText message_key, std::string_view text) {
  return CommandError{
      .raw = record_text(std::string(text)),
      .code = code,
      .message_key = message_key,
      .action_key = std::nullopt,
      .context = {},
      .retryable = false,
      .subsystem = ErrorSubsystem::control,
  };
}

CommandError control_state_lock_error(StaticText message_key, base::Poisoned) {
  return control_command_error("CONTROL_STATE_FAILED", message_key, kPoisonedLockText);
}

}  // namespace shell
