/*
 * Builds diagnostics entries, stores them in the bounded log and hands them out as JSON.
 * diagnostic_entry stamps the time and runs every text through record_text; push_diagnostic
 * appends under the log's Guarded lock. diagnostics_snapshot copies the entries under that lock
 * and assigns ids after releasing it. One template builds each entry object for both the page's
 * reply and the support bundle, so both carry the same keys and differ only in the JSON type's key
 * order.
 */
#include "app/shell/diagnostics_log.h"

#include <fmt/format.h>

#include <chrono>

#include "app/shell/record_text.h"
#include "base/result.h"

namespace shell {
namespace {

template <class Json>
Json optional_text_json(const std::optional<std::string>& text) {
  // An absent text becomes a default-constructed Json value.
  return text ? Json(*text) : Json();
}

template <class Json>
Json entry_view_object(const DiagnosticEntryView& view) {
  const DiagnosticEntry& e = view.entry;
  Json object = Json::object();
  object["id"] = view.id;
  object["timestamp"] = e.timestamp;
  object["severity"] = severity_json_name(e.severity);
  object["subsystem"] = e.subsystem;
  object["code"] = e.code;
  object["summaryKey"] = e.summary_key;
  object["raw"] = e.raw;
  object["detail"] = optional_text_json<Json>(e.detail);
  object["retryable"] = e.retryable;
  object["actionKey"] = optional_text_json<Json>(e.action_key);
  return object;
}

}  // namespace

std::string_view severity_json_name(DiagnosticSeverity severity) {
  switch (severity) {
    case DiagnosticSeverity::info: return "info";
    case DiagnosticSeverity::warning: return "warning";
    case DiagnosticSeverity::error: return "error";
  }
  // This is reached only when the enum holds a value outside its three enumerators.
  base::invariant_failed("DiagnosticSeverity holds a value outside its enumeration");
}

std::string unix_ms_timestamp(const base::Clock& clock) {
  const std::int64_t millis = clock.unix_millis();
  // A clock before the epoch is clamped, so -5 ms gives "unix-ms:0".
  return fmt::format("unix-ms:{}", millis < 0 ? 0 : millis);
}

DiagnosticEntry diagnostic_entry(DiagnosticSeverity severity, std::string_view subsystem, std::string_view code,
                                 std::string_view summary_key, std::string&& raw, const base::Clock& clock) {
  return DiagnosticEntry{
      .timestamp = unix_ms_timestamp(clock),
      .subsystem = record_text(std::string(subsystem)),
      .code = record_text(std::string(code)),
      .summary_key = record_text(std::string(summary_key)),
      .raw = record_text(std::move(raw)),
      .detail = std::nullopt,
      .action_key = std::nullopt,
      .retryable = false,
      .severity = severity,
  };
}

void push_diagnostic(DiagnosticsLog& log, DiagnosticEntry entry) {
  auto held = log.entries.lock();
  if (!held) return;
  auto& entries = **held;
  // At 256 entries the oldest is removed before the new one is added, so the log never holds more
  // than kCapacity.
  if (entries.size() >= DiagnosticsLog::kCapacity) entries.pop_front();
  entries.push_back(std::move(entry));
}

std::expected<std::vector<DiagnosticEntryView>, CommandError> diagnostics_snapshot(DiagnosticsLog& log) {
  std::vector<DiagnosticEntry> copies;
  {
    auto held = log.entries.lock();
    if (!held) return std::unexpected(diagnostics_state_lock_error(held.error()));
    // Only the copy happens under the lock; building ids and views happens after it is released.
    copies.assign((*held)->begin(), (*held)->end());
  }
  std::vector<DiagnosticEntryView> views;
  views.reserve(copies.size());
  for (std::size_t position = 0; position < copies.size(); ++position) {
    DiagnosticEntry& entry = copies[position];
    // For example, the fourth held entry with code X at millisecond 42 gets "unix-ms:42:3:X". Two
    // entries in the same millisecond with the same code still differ by position.
    std::string id = fmt::format("{}:{}:{}", entry.timestamp, position, entry.code);
    // Moving out of copies is fine because that vector is not read again.
    views.push_back(DiagnosticEntryView{.id = std::move(id), .entry = std::move(entry)});
  }
  return views;
}

base::json::Ordered diagnostic_entry_view_json(const DiagnosticEntryView& view) {
  return entry_view_object<base::json::Ordered>(view);
}

base::json::Value diagnostic_entry_json(const std::vector<DiagnosticEntryView>& views) {
  base::json::Value array = base::json::Value::array();
  for (const auto& view : views) array.push_back(entry_view_object<base::json::Value>(view));
  return array;
}

std::expected<base::json::Ordered, CommandError> get_diagnostics(DiagnosticsLog& log) {
  // A poisoned lock reaches the caller as the diagnostics-state lock error.
  const auto views = TRY(diagnostics_snapshot(log));
  base::json::Ordered array = base::json::Ordered::array();
  for (const auto& view : views) array.push_back(diagnostic_entry_view_json(view));
  return array;
}

std::expected<base::json::Ordered, CommandError> clear_diagnostics(DiagnosticsLog& log) {
  auto held = log.entries.lock();
  if (!held) return std::unexpected(diagnostics_state_lock_error(held.error()));
  (*held)->clear();
  return base::json::Ordered();
}

}  // namespace shell
