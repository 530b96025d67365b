#pragma once
// Whether a directory holds a calibration package the camera's board can
// use: the INI's required sections and keys, its focal lengths and baseline
// projection, the two binary mesh tables' sizes and the manifest. Reads
// files only and never fails; every finding is a problem.

#include <filesystem>
#include <string>
#include <vector>

namespace calib {

struct PackageProblem {
  std::string message;
  std::string code;  // missing_ini, missing_section, missing_key, unparsable_numbers,
                     // invalid_projection, missing_mesh, mesh_size, missing_manifest
};

struct PackageCheck {
  std::vector<PackageProblem> problems;  // in the order found; empty means deployable
  std::filesystem::path ini_path;
};

// An INI larger than this is treated as unreadable.
inline constexpr std::uintmax_t kMaxCheckedIniBytes = 1024 * 1024;

PackageCheck check_deployable_package(const std::filesystem::path& dir);

}  // namespace calib
