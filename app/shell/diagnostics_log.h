#pragma once
// The short in-memory history of notable events that the page shows in its
// diagnostics panel: at most 256 entries, the oldest leaving first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/command_error.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/json.h"

namespace shell {

enum class DiagnosticSeverity : std::uint8_t { info = 0, warning = 1, error = 2 };

// "info", "warning", "error".
std::string_view severity_json_name(DiagnosticSeverity severity);

struct DiagnosticEntry {
  std::string timestamp;  // "unix-ms:{}"
  std::string subsystem;  // free text naming the area ("station", "webview", "device", "record")
  std::string code;
  std::string summary_key;  // "logs.…" or "errors.…"
  std::string raw;
  std::optional<std::string> detail;
  std::optional<std::string> action_key;
  bool retryable = false;
  DiagnosticSeverity severity = DiagnosticSeverity::info;
};

// An entry as the commands hand it out: its id "{timestamp}:{position}:{code}"
// is computed at each read from the entry's position in the log then (0 for
// the oldest held), so it changes as older entries leave or the log is cleared.
struct DiagnosticEntryView {
  std::string id;
  DiagnosticEntry entry;
};

struct DiagnosticsLog {
  static constexpr std::size_t kCapacity = 256;
  base::Guarded<std::deque<DiagnosticEntry>> entries;  // oldest first
};

// "unix-ms:{whole milliseconds since the epoch}", 0 for a clock before the epoch.
std::string unix_ms_timestamp(const base::Clock& clock = base::system_clock());

// An entry stamped now, with no detail, no action and retryable false. Texts
// that are not valid UTF-8 get U+FFFD for each bad sequence.
DiagnosticEntry diagnostic_entry(DiagnosticSeverity severity, std::string_view subsystem, std::string_view code,
                                 std::string_view summary_key, std::string&& raw,
                                 const base::Clock& clock = base::system_clock());

// Appends, dropping the oldest entry at capacity. On a poisoned lock the
// entry is dropped silently: recording an event must never fail its caller.
void push_diagnostic(DiagnosticsLog& log, DiagnosticEntry entry);

// Copies of the entries with their ids, oldest first. The lock is held only
// for the copy.
std::expected<std::vector<DiagnosticEntryView>, CommandError> diagnostics_snapshot(DiagnosticsLog& log);

// One entry view as a JSON object. Ordered keeps the page's key order (id,
// timestamp, severity, subsystem, code, summaryKey, raw, detail, retryable,
// actionKey); Value sorts the keys, as the support bundle wants.
base::json::Ordered diagnostic_entry_view_json(const DiagnosticEntryView& view);
// The support bundle's array: objects with sorted keys, oldest first.
base::json::Value diagnostic_entry_json(const std::vector<DiagnosticEntryView>& views);

// Command bodies. Each answers the JSON reply, or the CommandError to reject with.
// get_diagnostics: the array of entry views in the page's key order.
std::expected<base::json::Ordered, CommandError> get_diagnostics(DiagnosticsLog& log);
// clear_diagnostics: null.
std::expected<base::json::Ordered, CommandError> clear_diagnostics(DiagnosticsLog& log);

}  // namespace shell
