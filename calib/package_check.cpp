/*
 * Checks whether a calibration package directory has what the board's loader needs, and records
 * every finding as a coded problem instead of failing. A missing INI returns at once with that
 * single problem. Otherwise the INI is parsed and each required section and key is checked. Only
 * when none of those checks found anything are both fx values and P2's fourth row0 value parsed
 * and checked. The two mesh tables are then checked by size and the manifest by presence, whatever
 * the INI gave.
 */
#include "calib/package_check.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "calib/file_bytes.h"
#include "calib/ini.h"
#include "calib/mesh.h"

namespace calib {

namespace {

struct RequiredSection {
  const char* name;
  std::vector<const char*> keys;
};

// Built once, on the first call. Its order is the order in which missing sections and keys are
// reported.
const std::vector<RequiredSection>& required_sections() {
  static const std::vector<RequiredSection> sections = {
      {"META", {"source_single_view_size"}},
      {"GDC", {"rectified_width", "rectified_height"}},
      {"LEFT_CAM", {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"}},
      {"RIGHT_CAM", {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"}},
      {"STEREO_R", {"rows", "cols", "row0", "row1", "row2"}},
      {"STEREO_T", {"rows", "cols", "row0", "row1", "row2"}},
      {"R1", {"rows", "cols", "row0", "row1", "row2"}},
      {"R2", {"rows", "cols", "row0", "row1", "row2"}},
      {"P1", {"rows", "cols", "row0", "row1", "row2"}},
      {"P2", {"rows", "cols", "row0", "row1", "row2"}},
      {"Q", {"rows", "cols", "row0", "row1", "row2", "row3"}},
  };
  return sections;
}

// stat() follows symbolic links, as the board's loader does.
std::optional<struct stat> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Because stat() follows links, a link to a regular file counts as present, while a directory or a
// dangling link counts as missing.
bool is_regular_file_following_links(const std::filesystem::path& path) {
  const auto st = metadata(path);
  return st && S_ISREG(st->st_mode);
}

// The file's text; unreadable, oversized or not UTF-8 reads as empty.
std::string read_ini_text(const std::filesystem::path& path) {
  // An unreadable, oversized or non-UTF-8 INI has no code of its own. Its empty text parses to no
  // sections, so the section checks report it.
  auto text = read_file_bytes(path, kMaxCheckedIniBytes);
  if (!text || !base::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace

PackageCheck check_deployable_package(const std::filesystem::path& dir) {
  PackageCheck check;
  check.ini_path = dir / "stereo_calib.ini";
  auto problem = [&](std::string message, const char* code) { check.problems.push_back({std::move(message), code}); };
  if (!is_regular_file_following_links(check.ini_path)) {
    problem("stereo_calib.ini is missing: a deployable calibration package must contain it", "missing_ini");
    return check;
  }
  const auto document = parse_ini_text(read_ini_text(check.ini_path));
  for (const auto& section : required_sections()) {
    if (!document.contains(section.name)) {
      problem(fmt::format("Section [{}] is missing (the board's live_camera reports missing [{}] section)", section.name,
                          section.name),
              "missing_section");
      // A missing section is reported once, not once more for each of its keys.
      continue;
    }
    for (const char* key : section.keys)
      if (!ini_get(document, section.name, key))
        problem(fmt::format("[{}] is missing {} (the board's live_camera reports missing [{}] {})", section.name, key,
                            section.name, key),
                "missing_key");
  }
  // Numbers are judged only when every key exists, so a missing key is not also reported as
  // unparsable.
  if (check.problems.empty()) {
    const auto left_fx = ini_get_f64(document, "LEFT_CAM", "fx");
    const auto right_fx = ini_get_f64(document, "RIGHT_CAM", "fx");
    // After the key checks, row0 exists; the empty fallback can only make the parse fail.
    const auto p2_row0 = parse_ini_matrix_row("P2", 0, ini_get(document, "P2", "row0").value_or(""));
    // The size check comes before the index, so a short row such as "1 0 0" reports
    // unparsable_numbers rather than reading element 3.
    if (!left_fx || !right_fx || !p2_row0 || p2_row0->size() < 4)
      problem("Failed to parse intrinsics/projection matrix (fx or P2 is not a number)", "unparsable_numbers");
    else if (*left_fx <= 0 || *right_fx <= 0 || (*p2_row0)[3] == 0)
      problem(
          "Invalid intrinsics or baseline projection (fx<=0 or P2 column 4 is 0) --the board's live_camera reports "
          "focal lengths/baseline projection are invalid",
          "invalid_projection");
  }
  for (const char* name : {"stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin"}) {
    const auto st = metadata(dir / name);
    // Only existence and exact size against kMeshTableBytes are checked; the table contents are
    // never read.
    if (!st)
      problem(fmt::format("{} is missing", name), "missing_mesh");
    else if (static_cast<std::uintmax_t>(st->st_size) != kMeshTableBytes)
      problem(fmt::format("{} is {} bytes, expected {} bytes", name, st->st_size, kMeshTableBytes), "mesh_size");
  }
  if (!is_regular_file_following_links(dir / "manifest.json"))
    problem("manifest.json is missing (the board compares sha256 against it after an update)", "missing_manifest");
  return check;
}

}  // namespace calib
