/*
 * Turns station snapshots into printed lines. echo_snapshot prints log lines that are new against
 * the previous snapshot, then routes each watched field through echo_field, which prints a field
 * only when its text changes. print_summary forms the closing line, and autorun_wait_text shortens
 * durations for messages. All output goes through the caller's LineSink.
 */
#include "app/autorun/report.h"

#include <cmath>

#include <fmt/format.h>

#include "app/autorun/station_calls.h"

namespace autorun {
namespace {

using base::json::Value;

std::vector<std::string> log_lines(const Value& snapshot) {
  std::vector<std::string> lines;
  // A non-object snapshot, a non-array log or non-string entries simply yield fewer lines.
  const auto log = snapshot.is_object() ? snapshot.find("log") : snapshot.end();
  if (log == snapshot.end() || !log->is_array()) return lines;
  for (const Value& line : *log) {
    if (line.is_string()) lines.push_back(line.get<std::string>());
  }
  return lines;
}

}  // namespace

void echo_snapshot(SnapshotEcho& echo, const Value& snapshot, const LineSink& print) {
  std::vector<std::string> current = log_lines(snapshot);
  // A line repeated in the station log is new as often as it occurs more
  // often than before; the previous lines are used up one by one.
  std::map<std::string_view, std::size_t> before;
  // The keys view strings owned by echo.previous_log, which stays in place until it is replaced at
  // the end.
  for (const std::string& line : echo.previous_log) ++before[line];
  for (const std::string& line : current) {
    // For example, previous [a, b, a] against current [a, a, a, c] counts {a: 2, b: 1}; two a's
    // are used up, and the third a and c are printed.
    if (auto seen = before.find(line); seen != before.end() && seen->second > 0) {
      --seen->second;
      continue;
    }
    // Empty log lines still count as seen but are never printed.
    if (!line.empty()) print(line);
  }
  echo.previous_log = std::move(current);

  const std::string state = snapshot_text(snapshot, {"state"});
  const std::string state_label = snapshot_text(snapshot, {"state_label"});
  // With a label the state reads as "label (state)"; without one, as the bare state.
  echo_field(echo, "state", state_label.empty() ? state : fmt::format("{} ({})", state_label, state), print);
  echo_field(echo, "progress", snapshot_text(snapshot, {"progress"}), print);
  echo_field(echo, "current pose", snapshot_text(snapshot, {"label"}), print);
  echo_field(echo, "message", snapshot_text(snapshot, {"message"}), print);
  echo_field(echo, "readout", snapshot_text(snapshot, {"readout"}), print);
  echo_field(echo, "result", snapshot_text(snapshot, {"result", "line"}), print);
  echo_field(echo, "upload", snapshot_text(snapshot, {"deploy", "line"}), print);
}

void echo_field(SnapshotEcho& echo, std::string_view name, std::string_view text, const LineSink& print) {
  if (text.empty()) return;
  auto last = echo.last_echoed.find(name);
  if (last != echo.last_echoed.end() && last->second == text) return;
  // Empty texts are never stored, so a field that goes "x", then empty, then "x" again prints "x"
  // only once.
  if (last == echo.last_echoed.end()) last = echo.last_echoed.emplace(std::string(name), std::string()).first;
  last->second = std::string(text);
  print(fmt::format("[autorun] {}: {}", name, text));
}

void print_summary(const Value& snapshot, std::string_view upload, const LineSink& print) {
  std::string engine = snapshot_text(snapshot, {"engine", "last_engine"});
  // The name is the fallback when no last engine is reported.
  if (engine.empty()) engine = snapshot_text(snapshot, {"engine", "name"});
  const std::string run_dir = snapshot_text(snapshot, {"result", "run_dir"});
  std::string package_dir;
  if (!run_dir.empty()) {
    std::string_view base = run_dir;
    while (base.ends_with('/')) base.remove_suffix(1);
    package_dir = fmt::format("{}/{}", base, "calib");
  }
  print(fmt::format("[autorun] summary: engine={} ({}) run dir={} package dir={} upload={}", engine,
                    snapshot_text(snapshot, {"engine", "label"}), run_dir, package_dir, upload));
}

std::string autorun_wait_text(std::chrono::nanoseconds duration) {
  using std::chrono::milliseconds;
  if (duration < std::chrono::seconds(1)) {
    return fmt::format("{}ms", std::chrono::duration_cast<milliseconds>(duration).count());
  }
  const double seconds = std::chrono::duration<double>(duration).count();
  // Rounding happens after the range test, so 59.6 s prints "60s" and 90 s prints "2min".
  if (duration < std::chrono::minutes(1)) return fmt::format("{}s", std::llround(seconds));
  return fmt::format("{}min", std::llround(seconds / 60));
}

}  // namespace autorun
