#pragma once
// A real calibration package, written by the calibration engine from the
// synthetic rig's truth (no rendering, no solve), in a temporary directory.

#include <filesystem>
#include <string>

namespace station::deploy::testing_support {

class TempTree {
 public:
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the package into `directory`; returns an error text on failure.
std::string write_calibration_package(const std::filesystem::path& directory);

}  // namespace station::deploy::testing_support
