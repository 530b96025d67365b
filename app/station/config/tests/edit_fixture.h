/*
 * Sets up a fresh temporary directory holding config.kelmor.toml with a given text, by default the
 * robot and calibration tables followed by two movement groups. Tests edit the file through its
 * path, then inspect it as raw text, as a parsed RawStationConfig, or as the sorted list of names
 * in the directory, which shows whether an edit left a backup or any other file beside it.
 */
#pragma once
// A station configuration on disk for the edit tests, with the helpers that
// read back what an edit left there.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/station/config/config_reader.h"
#include "app/station/config/station_config.h"
#include "app/station/config/tests/config_text.h"

namespace station::testing {

// Axis 6 is pinned: its joint limit is [1200, 1200] and every park and pose count for that axis is
// 1200. Edit tests write kEditCounts, whose sixth value is also 1200, so a written pose stays
// inside the limits.
inline const std::string kRobotAndCalibration =
    "# Kelmor station\n"
    "[robot]\n"
    "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]  # measured\n"
    "joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]\n"
    "move_speed = 300\n"
    "\n"
    "[calibration]\n"
    "pattern = \"8x6\"\n"
    "spacing_mm = 25.0\n"
    "min_pairs = 8\n"
    "min_pitch_px = 12.0\n"
    "expect_baseline_mm = 50.0\n"
    "baseline_tolerance_mm = 2.0\n";

// Starts with a blank line so it can follow kRobotAndCalibration directly. Group near holds four
// poses in the file order up, center, b2, a1. Group far holds only left, which tests use as a last
// pose that must not be deleted.
inline const std::string kGroups =
    "\n"
    "[[movements]]\n"
    "name = \"near\"\n"
    "up = [2048, 2000, 2048, 2048, 2048, 1200]\n"
    "center = [2048, 2048, 2048, 2048, 2048, 1200]\n"
    "b2 = [1, 2, 3, 4, 5, 1200]\n"
    "a1 = [6, 5, 4, 3, 2, 1200]\n"
    "\n"
    "[[movements]]\n"
    "name = \"far\"\n"
    "left = [100, 100, 100, 100, 100, 1200]\n";

class EditFixture {
 public:
  // path_ is built from dir_, so a new directory and file exist for each fixture. The mode is set
  // to 0644 so that permission tests start from a known mode.
  explicit EditFixture(const std::string& text = kRobotAndCalibration + kGroups) : path_(dir_ / "config.kelmor.toml") {
    write_text(path_, text);
    ::chmod(path_.c_str(), 0644);
  }
  const std::filesystem::path& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  std::string text() const { return read_text(path_); }
  void set_text(const std::string& text) const { write_text(path_, text); }

  // Parses the current text with the name config.kelmor.toml and throws the parse error's text, so
  // a test that reads back a broken file fails loudly instead of using an empty config.
  RawStationConfig raw() const {
    auto parsed = parse_station_config_text(text(), "config.kelmor.toml");
    if (!parsed) throw std::runtime_error(parsed.error().text());
    return *parsed;
  }
  // Every name in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Takes only the file name of each entry. Comparing the list to {"config.kelmor.toml"} shows
    // that a refused edit wrote no .bak or temporary file.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // dir_ must stay declared before path_: members are initialised in declaration order, and
  // path_'s initialiser reads dir_.
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace station::testing
