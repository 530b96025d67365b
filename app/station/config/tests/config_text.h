#pragma once
// A small builder for configuration texts: a valid configuration whose
// [robot] keys, groups and [calibration] a test case changes one at a time.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace station::testing {

struct ConfigText {
  std::map<std::string, std::string> robot{
      {"id", "\"kelmor-1\""},
      {"park_counts", "[2043, 2092, 1195, 1250, 2000, 1200]"},
      {"joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]"},
      {"move_speed", "300"},
  };
  bool has_robot = true;
  std::string movements =
      "[[movements]]\n"
      "name = \"near\"\n"
      "center = [2048, 2048, 2048, 2048, 2048, 1200]\n"
      "up = [2048, 2000, 2048, 2048, 2048, 1200]\n";
  std::optional<std::map<std::string, std::string>> calibration = std::map<std::string, std::string>{
      {"pattern", "\"8x6\""},
      {"spacing_mm", "25.0"},
      {"min_pairs", "8"},
      {"min_pitch_px", "12.0"},
      {"expect_baseline_mm", "50.0"},
      {"baseline_tolerance_mm", "2.0"},
  };

  std::string str() const {
    std::ostringstream out;
    out << "# Kelmor station\n";
    if (has_robot) {
      out << "[robot]\n";
      for (const auto& [k, v] : robot) out << k << " = " << v << "\n";
      out << "\n";
    }
    out << movements << "\n";
    if (calibration) {
      out << "[calibration]\n";
      for (const auto& [k, v] : *calibration) out << k << " = " << v << "\n";
    }
    return out.str();
  }
};

// A fresh directory one level inside its own folder under /tmp; the folder
// is removed with everything in it. A configuration written here keeps its
// runs root (its grandparent's out/station) inside that folder, so the runs
// a test makes go with it instead of piling up in a shared /tmp/out.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lq-station-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    folder_ = pattern;
    path_ = folder_ / "station";
    std::error_code ec;
    if (!std::filesystem::create_directory(path_, ec)) std::abort();
    // Tests that hand the directory to another user (who edits as "nobody")
    // must let them pass through the folder around it.
    std::filesystem::permissions(folder_, std::filesystem::perms(0711), ec);
    if (ec) std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path folder_, path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace station::testing
