#pragma once
// Switching the station to another configuration file ("load and apply").

#include <expected>
#include <filesystem>
#include <memory>

#include "app/station/source/runtime.h"
#include "app/station/source/station.h"

namespace station {

// Checks the file, puts the switching stub in, lets go of the previous
// source and waits (at most its time-out plus 3 s) until its worker has
// closed the port, then opens the new station up to five times, 120 ms
// apart. A
// failed open leaves a stub with the open error's reason, never the previous
// configuration. Loads run one at a time.
std::expected<StationStatus, SourceReason> load_station_config_blocking(const std::filesystem::path& path,
                                                                        StationRuntime& runtime,
                                                                        std::shared_ptr<CameraLink> camera,
                                                                        const StationServices& services = {});

}  // namespace station
