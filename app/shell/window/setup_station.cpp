/*
 * Picks the station source behind the station runtime. It locates the config, opens a real station
 * with the camera link, and otherwise falls back to a stub that keeps the failure reason, after
 * printing it and pushing a diagnostic. Locator and opener are passed in, so callers can
 * substitute either. The file also decides whether the autorun variable asks for the harness and
 * starts it on a detached named thread.
 */
#include "app/shell/window/setup_station.h"

#include <fmt/format.h>

#include "app/shell/diagnostics_log.h"
#include "app/station/config/config_location.h"
#include "app/station/run/run.h"
#include "app/station/source/station.h"
#include "base/thread.h"

namespace shell {

// A failed path lookup keeps its message and code as a SourceReason.
std::expected<std::filesystem::path, SourceReason> locate_station_config() {
  auto path = station::station_config_path();
  if (!path) return std::unexpected(SourceReason{path.error().message, path.error().code});
  return *path;
}

std::shared_ptr<StationRuntime> choose_station_source(NativeState& state, std::shared_ptr<CameraLink> camera,
                                                      const StationLocator& locate, const StationOpener& open,
                                                      std::FILE* console) {
  auto path = locate();
  // A failed lookup skips the opener and carries its error forward as the source error, so both
  // failures take the same fallback below.
  auto source = path ? open(*path, camera)
                     : std::expected<std::shared_ptr<StationSource>, SourceReason>(std::unexpect, path.error());
  // A real source carries no reason.
  if (source) return std::make_shared<StationRuntime>(std::move(*source), "station", std::nullopt);
  const SourceReason& reason = source.error();
  // Prints, for example, "[station] real station source unavailable: [code] message", then flushes
  // so the line appears at once.
  fmt::print(console, "[station] real station source unavailable: [{}] {}\n", reason.code, reason.message);
  std::fflush(console);
  // The diagnostic's code is the failure's own code rather than a fixed one.
  push_diagnostic(state.diagnostics, diagnostic_entry(DiagnosticSeverity::error, "station", reason.code,
                                                      "logs.stationSourceUnavailable", std::string(reason.message)));
  // The stub gets the same camera link, and the runtime keeps the reason so the failure stays
  // reported.
  return std::make_shared<StationRuntime>(std::make_shared<StubSource>(std::move(camera)), "stub", reason);
}

std::expected<std::shared_ptr<StationSource>, SourceReason> open_real_station(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink> camera) {
  auto station = station::Station::open(config_path, std::move(camera), std::nullopt,
                                        station::StationServices{.start_run = station::calibration_run_starter()});
  // The open error is passed through unchanged as the reason.
  if (!station) return std::unexpected(std::move(station.error()));
  return std::shared_ptr<StationSource>(std::move(*station));
}

// Null or all-blank values mean no. Otherwise, after trimming ASCII whitespace, only exactly "1"
// means yes: " 1\n" gives true, while "01" or "true" give false.
bool autorun_requested(const char* value) {
  if (value == nullptr) return false;
  std::string_view text(value);
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return false;
  // For " 1\n", first is 1 and the last non-blank index is 1, so the length is 1 and the result is
  // "1".
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  return text == "1";
}

void start_autorun(std::function<void()> body, std::FILE* console) {
  // The stop token is ignored, so the body runs once to its end.
  auto thread = base::spawn_named("station-autorun", [body = std::move(body)](std::stop_token) { body(); });
  // A failed spawn only prints the reason and returns, leaving the application running without the
  // harness.
  if (!thread) {
    fmt::print(console,
               "[autorun] {}=1, but the automation harness thread failed to start ({}): doing nothing, the app "
               "stays usable\n",
               kAutorunVariable, thread.error().text());
    std::fflush(console);
    return;
  }
  // The harness ends the process itself; nobody waits for it.
  thread->detach();
}

}  // namespace shell
