/*
 * Runs the station command and snapshot bodies and maps their outcomes onto StationAnswer, with
 * success as the value and failure as the rejection object. Each body can be driven through the
 * runtime's current source or through a source the caller holds. run_now wraps both kinds, so any
 * exception becomes the matching task-failed error instead of escaping the caller's thread.
 */
#include "app/station/ipc/entry.h"

#include <exception>

#include <fmt/format.h>

#include "app/station/ipc/reply.h"
#include "app/station/ipc/run_command.h"
#include "app/station/ipc/snapshot_json.h"

namespace station {
namespace {

template <class Body>
StationAnswer run_now(Body body, base::json::Value (*task_failed)(std::string_view)) {
  try {
    // Catching here gives the same error object a failed worker task would, e.g.
    // station_command_task_failed with the exception's what() text; a non-std exception has no
    // text, so a fixed one is used.
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(task_failed(e.what()));
  } catch (...) {
    return std::unexpected(task_failed("unknown exception"));
  }
}

StationAnswer source_command_body(StationSource& source, std::string_view name, const base::json::Value& args) {
  base::json::Value reply = run_station_command(source, name, args);
  // run_station_command always sets a boolean "ok", so when it is false the whole envelope, code
  // and error included, becomes the rejection.
  if (reply["ok"].get<bool>()) return reply;
  return std::unexpected(std::move(reply));
}

}  // namespace

StationAnswer station_command_body(const StationRuntime& runtime, std::string_view name,
                                   const base::json::Value& args) {
  return source_command_body(*runtime.current_source(), name, args);
}

StationAnswer station_snapshot_body(const StationRuntime& runtime) {
  auto source = runtime.current_source();
  return station_snapshot_json(*source);
}

base::json::Value station_command_task_failed(std::string_view failure) {
  return station_reply_error(
      "station_command_task_failed",
      fmt::format("station command task failed (the blocking task did not end normally): {}", failure));
}

base::json::Value station_snapshot_task_failed(std::string_view failure) {
  return station_reply_error(
      "station_snapshot_task_failed",
      fmt::format("station snapshot task failed (the blocking task did not end normally): {}", failure));
}

StationAnswer run_station_command_now(const StationRuntime& runtime, std::string_view name,
                                      const base::json::Value& args) {
  return run_now([&] { return station_command_body(runtime, name, args); }, station_command_task_failed);
}

StationAnswer run_station_snapshot_now(const StationRuntime& runtime) {
  return run_now([&] { return station_snapshot_body(runtime); }, station_snapshot_task_failed);
}

StationAnswer run_station_command_now(StationSource& source, std::string_view name, const base::json::Value& args) {
  return run_now([&] { return source_command_body(source, name, args); }, station_command_task_failed);
}

StationAnswer run_station_snapshot_now(StationSource& source) {
  return run_now([&]() -> StationAnswer { return station_snapshot_json(source); }, station_snapshot_task_failed);
}

}  // namespace station
