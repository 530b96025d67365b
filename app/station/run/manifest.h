#pragma once
// run_manifest.json: what a run planned, what each pose did, how it ended.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/arm/arm_operations.h"
#include "app/station/run/run_outcome.h"

namespace station {

inline constexpr std::string_view kRunManifestName = "run_manifest.json";

// The manifest's bytes: pretty JSON and one final newline.
std::string run_manifest_text(const std::filesystem::path& run_dir, const RunPlan& plan,
                              const std::vector<RunPoseRecord>& records, std::string_view status,
                              std::string_view line, std::uint64_t finished_unix_s);

// Written through a temporary and a rename, never over an existing file, so
// a reader never sees half a manifest.
std::expected<void, std::string> write_run_manifest(const std::filesystem::path& run_dir, const RunPlan& plan,
                                                    const std::vector<RunPoseRecord>& records, std::string_view status,
                                                    std::string_view line, const StationClock& clock);

}  // namespace station
