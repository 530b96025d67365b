#pragma once
// The package finalize: from a solved calibration to a package directory
// (stereo_calib.ini, the four mesh tables, quality_report.json,
// manifest.json), checked after it is written. A failed quality gate writes
// only the report.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "calib/error.h"
#include "calib/quality.h"
#include "calib/solve.h"

namespace calib {

// Only "1" skips a failed gate and packages anyway (loudly).
inline constexpr const char* kFakeCalibSuccessVariable = "VORLIX_PELVARON_FAKE_CALIB_SUCCESS";

struct PackageOutcome {
  std::string summary;
  std::filesystem::path calib_dir;
  std::vector<std::string> notes;
  std::uint64_t valid_poses = 0;
  double stereo_rms_px = 0;
  double baseline_mm = 0;
  bool passed = false;
  // The gates failed and the package was written only because of the fake
  // success switch: the application adds a warning diagnostics entry.
  bool fake_success_used = false;
};

struct PackageManifest {
  std::array<std::uint64_t, 2> pattern_inner_corners{};
  double spacing_mm = 0;
  std::array<std::uint64_t, 2> image_size{};
  std::uint64_t valid_poses = 0;
  double baseline_mm = 0;
  std::map<std::string, std::string> files;  // name -> lower-case hex SHA-256
};

std::expected<PackageOutcome, CalibError> finalize_calibration_package(const PackageRequest& request,
                                                                       const StereoSolution& solution);

// Writes via ".{name}.tmp-{pid}" in the same directory (created when
// missing), fsync, rename over the final name, fsync of the directory.
std::expected<void, CalibError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// SHA-256 of the five hashed package files, read back from the directory.
std::expected<std::map<std::string, std::string>, CalibError> hash_package_files(const std::filesystem::path& dir);

std::expected<std::string, CalibError> write_manifest_json(const PackageManifest& manifest);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace calib
