/*
 * Wraps the host's snapshot and command calls so the harness gets plain values. A private helper
 * walks a key path through nested JSON objects. snapshot_text and snapshot_flag turn a missing or
 * mistyped key into empty text or false. A refused answer is read by its "code" and "error" keys
 * into a CommandRefusal.
 */
#include "app/autorun/station_calls.h"

#include <fmt/format.h>

namespace autorun {
namespace {

using base::json::Value;

// Walks one key per level. Any step that is not an object, or that lacks the key, yields nullptr.
// An empty path returns the snapshot itself.
const Value* member_at(const Value& snapshot, std::initializer_list<std::string_view> path) {
  const Value* at = &snapshot;
  for (const std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A refusal missing a key leaves that field empty, so with both keys absent text() reads "[] ".
CommandRefusal refusal_of(const Value& failure) {
  return CommandRefusal{snapshot_text(failure, {"code"}), snapshot_text(failure, {"error"})};
}

}  // namespace

std::string CommandRefusal::text() const { return fmt::format("[{}] {}", code, error); }

std::string snapshot_text(const Value& snapshot, std::initializer_list<std::string_view> path) {
  const Value* value = member_at(snapshot, path);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool snapshot_flag(const Value& snapshot, std::initializer_list<std::string_view> path) {
  const Value* value = member_at(snapshot, path);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::expected<Value, std::string> autorun_snapshot(const AutorunHost& host, station::StationSource& source) {
  auto answer = host.snapshot(source);
  if (answer) return std::move(*answer);
  // The refusal's code and error are folded into one string, since the snapshot caller only needs
  // a message.
  return std::unexpected(fmt::format("the station snapshot was refused: {}", refusal_of(answer.error()).text()));
}

std::expected<std::string, CommandRefusal> autorun_command(const AutorunHost& host, station::StationSource& source,
                                                           std::string_view name) {
  // Commands here always carry an empty object as their arguments.
  const auto answer = host.command(source, name, Value::object());
  if (!answer) return std::unexpected(refusal_of(answer.error()));
  // A string note wins over line. A note of another type falls through to line.
  if (const Value* note = member_at(*answer, {"result", "note"}); note != nullptr && note->is_string()) {
    return note->get<std::string>();
  }
  if (const Value* line = member_at(*answer, {"result", "line"}); line != nullptr && line->is_string()) {
    return line->get<std::string>();
  }
  const Value* result = member_at(*answer, {"result"});
  // With no result key the reply dumps as null. A result of another shape, e.g. {"x":1}, comes
  // back as that compact text.
  return base::json::dump_compact(result != nullptr ? *result : Value(nullptr));
}

}  // namespace autorun
