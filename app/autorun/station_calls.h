#pragma once
// The harness's two ways into the station: a snapshot and a command with no
// arguments, through the same bodies as the page's commands.

#include <expected>
#include <string>
#include <string_view>

#include "app/autorun/host.h"
#include "base/json.h"

namespace autorun {

struct CommandRefusal {
  std::string code;
  std::string error;
  std::string text() const;  // "[{code}] {error}"
};

// The snapshot object, or "the station snapshot was refused: [{code}] {error}".
std::expected<base::json::Value, std::string> autorun_snapshot(const AutorunHost& host,
                                                               station::StationSource& source);

// The reply's result.note, else result.line, else the whole result as compact
// JSON; or the refusal.
std::expected<std::string, CommandRefusal> autorun_command(const AutorunHost& host, station::StationSource& source,
                                                           std::string_view name);

// Reading the snapshot: a key that is absent, or holds another type, reads as
// empty text or false. `path` names the keys from the top down.
std::string snapshot_text(const base::json::Value& snapshot, std::initializer_list<std::string_view> path);
bool snapshot_flag(const base::json::Value& snapshot, std::initializer_list<std::string_view> path);

}  // namespace autorun
