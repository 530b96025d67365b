#pragma once
// The newest successful calibration run under the station's runs root, as
// the calibration summary and the accuracy probe read it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/station/config/config_location.h"

namespace station {

struct CalibrationSummary {
  std::string note;
  std::optional<std::string> baseline_mm;      // three decimals
  std::optional<std::string> finished_unix_s;  // decimal
  std::optional<std::string> run_dir;          // the run directory's path
};

// Without a path the default station configuration is located (its error
// is returned unchanged). Fails only when the runs root cannot be listed
// (code "station_config"); a bad run directory is skipped. Manifests and
// reports are read only when they are regular files of at most 1 MiB.
std::expected<CalibrationSummary, ConfigLocateError> latest_station_calibration(
    const std::optional<std::filesystem::path>& config_path);

}  // namespace station
