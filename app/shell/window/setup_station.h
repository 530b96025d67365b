#pragma once
// The display-free half of the setup hook: choosing the initial station
// source, and starting the automation harness when the environment asks.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/shell/native_state.h"
#include "app/station/source/runtime.h"
#include "app/station/source/stub_source.h"

namespace shell {

using station::CameraLink;
using station::SourceReason;
using station::StationRuntime;
using station::StationSource;
using station::StubSource;

// Opens the real station from a configuration path, over the camera link.
using StationOpener = std::function<std::expected<std::shared_ptr<StationSource>, SourceReason>(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink> camera)>;

// The real station over the system's ports, with no port chosen yet.
std::expected<std::shared_ptr<StationSource>, SourceReason> open_real_station(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink> camera);

using StationLocator = std::function<std::expected<std::filesystem::path, SourceReason>()>;

// station::station_config_path with its error as a SourceReason.
std::expected<std::filesystem::path, SourceReason> locate_station_config();

// Resolves and opens the real station; on any failure writes
// "[station] real station source unavailable: [{code}] {message}", records
// the error entry "logs.stationSourceUnavailable" and answers the stub with
// that reason.
std::shared_ptr<StationRuntime> choose_station_source(NativeState& state, std::shared_ptr<CameraLink> camera,
                                                      const StationLocator& locate, const StationOpener& open,
                                                      std::FILE* console = stderr);

inline constexpr std::string_view kAutorunVariable = "VORLIX_PELVARON_AUTORUN";

// True exactly when the value, trimmed of white space, is "1".
bool autorun_requested(const char* value);

// Starts "station-autorun" running `body` and never waits for it; when the
// thread cannot start, says so on the console and goes on.
void start_autorun(std::function<void()> body, std::FILE* console = stderr);

}  // namespace shell
