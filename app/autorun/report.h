#pragma once
// What the harness prints about the station: new station log lines and
// changed fields of each snapshot, the closing summary, and waits as short
// texts.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/autorun/host.h"
#include "base/json.h"

namespace autorun {

struct SnapshotEcho {
  std::vector<std::string> previous_log;
  std::map<std::string, std::string, std::less<>> last_echoed;  // by field name; absent reads as empty
};

// Prints the log lines that are new since the previous snapshot (counted as
// a multiset), unchanged; then each watched field that changed.
void echo_snapshot(SnapshotEcho& echo, const base::json::Value& snapshot, const LineSink& print);

// "[autorun] {name}: {text}" unless the text is empty or was the last one
// echoed under that name.
void echo_field(SnapshotEcho& echo, std::string_view name, std::string_view text, const LineSink& print);

// "[autorun] summary: engine={} ({}) run dir={} package dir={} upload={}".
void print_summary(const base::json::Value& snapshot, std::string_view upload, const LineSink& print);

// Below 1 s in whole milliseconds ("500ms"), below a minute in rounded
// seconds ("2s"), otherwise in rounded minutes ("30min").
std::string autorun_wait_text(std::chrono::nanoseconds duration);

}  // namespace autorun
