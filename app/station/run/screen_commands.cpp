/*
 * Runs the station screen's blocking commands against the runtime's current source or
 * configuration and wraps each outcome in the reply envelope: station_reply_ok with fields on
 * success, otherwise an error code and message. Loading a configuration passes
 * calibration_run_starter() with default hooks in the services, so runs that station starts later
 * go through start_calibration_run. The frame command returns raw bytes instead, keeping JSON only
 * for its rejection.
 */
#include "app/station/run/screen_commands.h"

#include <fmt/format.h>

#include "app/station/config/calibration_summary.h"
#include "app/station/config/station_config_error.h"
#include "app/station/ipc/camera_commands.h"
#include "app/station/ipc/reply.h"
#include "app/station/run/run.h"
#include "app/station/source/load_config.h"

namespace station {
namespace {

base::json::Value optional_text_json(const std::optional<std::string>& text) {
  // Absent text becomes JSON null rather than an empty string, so missing and blank stay distinct.
  return text ? base::json::Value(*text) : base::json::Value(nullptr);
}

}  // namespace

base::json::Value load_station_config_reply(const std::string& path, StationRuntime& runtime,
                                            std::shared_ptr<CameraLink> camera) {
  auto status = load_station_config_blocking(
      path, runtime, std::move(camera),
      StationServices{.tty_class_dir = runtime.tty_class_dir(), .start_run = calibration_run_starter()});
  // The error goes through station_reply_json, the same envelope builder, rather than a hand-built
  // error object.
  if (!status) return station_reply_json(std::unexpected(status.error()));
  return station_reply_ok(station_status_value(*status));
}

base::json::Value probe_station_arm_reply(const StationRuntime& runtime) {
  auto line = runtime.current_source()->probe_arm();
  if (!line) return station_reply_error(line.error().code(), line.error().message());
  // online appears only in the success reply; a failed probe carries just the code and message.
  return station_reply_ok({{"line", std::move(*line)}, {"online", true}});
}

std::expected<std::vector<std::uint8_t>, base::json::Value> station_frame_body(const StationRuntime& runtime,
                                                                               std::string_view pane) {
  auto bytes = run_station_frame(*runtime.current_source(), pane);
  if (!bytes) return std::unexpected(error_reply_json(bytes.error()));
  return std::move(*bytes);
}

StationAnswer detect_station_chessboard_body(const StationRuntime& runtime,
                                             const std::optional<std::string>& pattern) {
  return run_detect_station_chessboard(*runtime.current_source(), pattern);
}

base::json::Value station_calibration_summary_reply(const StationRuntime& runtime) {
  auto summary = latest_station_calibration(current_station_config_path(runtime));
  if (!summary) return station_reply_error(summary.error().code, summary.error().message);
  // note is always text, unlike the three optional fields beside it.
  return station_reply_ok({{"baselineMm", optional_text_json(summary->baseline_mm)},
                           {"finishedUnixS", optional_text_json(summary->finished_unix_s)},
                           {"runDir", optional_text_json(summary->run_dir)},
                           {"note", summary->note}});
}

StationAnswer port_task_failed(std::string_view failure) {
  // The failure text is passed on as given; load_task_failed adds a sentence naming the switch
  // thread.
  return station_reply_error(kStationConfigCode, failure);
}

StationAnswer load_task_failed(std::string_view failure) {
  return station_reply_error(kStationConfigCode,
                             fmt::format("the station configuration switch thread did not finish: {}", failure));
}

}  // namespace station
