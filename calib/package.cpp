/*
 * Turns a stereo solution into a calibration package directory: it collects notes, builds both
 * rectification meshes and their common valid rectangle, and grades the result in a quality
 * report. A failed gate writes only the report, unless an environment switch set to "1" lets
 * packaging continue. A passing package is written file by file through write_file_atomically. Any
 * old manifest is removed first, and the new one, holding SHA-256 digests of the five listed
 * files, is written last. The written directory is then checked again.
 */
#include "calib/package.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/result.h"
#include "calib/file_bytes.h"
#include "calib/ini.h"
#include "calib/mesh.h"
#include "calib/package_check.h"

namespace calib {

namespace {

constexpr const char* kIniName = "stereo_calib.ini";
constexpr const char* kReportName = "quality_report.json";
constexpr const char* kManifestName = "manifest.json";
// The digests cover the ini and the four mesh tables; the quality report and the manifest itself
// are not hashed.
constexpr const char* kHashedFiles[] = {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_left_mesh.txt",
                                        "stereo_calib_right_mesh.bin", "stereo_calib_right_mesh.txt"};

std::string mesh_name(Eye eye, const char* extension) {
  // Eye::right with "bin" gives "stereo_calib_right_mesh.bin".
  return fmt::format("stereo_calib_{}_mesh.{}", eye == Eye::left ? "left" : "right", extension);
}

std::expected<void, CalibError> create_directories(const std::filesystem::path& dir, bool for_mesh) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) {
    // The same failure is a MeshWrite when creating a mesh's folder and a PackageWrite otherwise.
    const std::string source = base::os_error_text(ec.value());
    if (for_mesh) return std::unexpected(MeshWrite{dir.string(), source});
    return std::unexpected(PackageWrite{dir.string(), source});
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  // A bare file name such as "stereo_calib.ini" has no parent, so its folder is the current
  // directory.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool fake_success_switch_on() {
  const char* value = std::getenv(kFakeCalibSuccessVariable);
  // Only the exact value "1" turns the switch on; "true" or "01" do not.
  return value != nullptr && std::string_view(value) == "1";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  // {"a", "b"} with "; " gives "a; b"; an empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A manifest left from an earlier package would let a stale or partial
// directory pass the check; it is removed before any new file is written,
// and the new manifest is written last.
std::expected<void, CalibError> remove_old_manifest(const std::filesystem::path& dir) {
  const auto path = dir / kManifestName;
  // A missing manifest is the expected case, so ENOENT is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(PackageWrite{path.string(), base::os_error_text(errno)});
  return {};
}

std::expected<void, CalibError> write_report(const std::filesystem::path& dir, const QualityReport& report) {
  return write_file_atomically(dir / kReportName, write_quality_report_json(report) + "\n");
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1;
  LQ_INVARIANT(ok && length == 32);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<void, CalibError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = parent_or_dot(path);
  TRY(create_directories(dir, false));
  // For stereo_calib.ini written by process 1234, the temporary is ".stereo_calib.ini.tmp-1234" in
  // the same folder.
  const std::string temporary_name = fmt::format(".{}.tmp-{}", path.filename().string(), ::getpid());
  const auto temporary = dir / temporary_name;
  // Our own temporary name: one left by an interrupted write of this
  // process id is ours to replace.
  ::unlink(temporary.c_str());
  base::AtomicWriteOptions options;
  options.temporary_name = temporary_name;
  options.existing_final = base::ExistingFinal::replace;
  auto failure = [&](const base::AtomicWriteError& e) {
    using Kind = base::AtomicWriteError::Kind;
    // Rename, existing-final, directory-sync and invalid-path failures concern the final file and
    // are reported under its path; every other failure names the temporary. An OS error code, when
    // present, is preferred over the library's message.
    const bool at_final = e.kind == Kind::rename_failed || e.kind == Kind::final_exists ||
                          e.kind == Kind::directory_sync_failed || e.kind == Kind::invalid_path;
    const std::string source = e.os_code != 0 ? base::os_error_text(e.os_code) : e.message;
    return std::unexpected(CalibError{PackageWrite{(at_final ? path : temporary).string(), source}});
  };
  auto file = base::AtomicFile::create(path, options);
  if (!file) return failure(file.error());
  if (auto written = file->write(bytes); !written) return failure(written.error());
  if (auto committed = file->commit(); !committed) return failure(committed.error());
  return {};
}

std::expected<std::map<std::string, std::string>, CalibError> hash_package_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> digests;
  for (const char* name : kHashedFiles) {
    const auto path = dir / name;
    const auto bytes = read_file_bytes(path);
    // A file that cannot be read back is reported as a MeshRead, the ini included.
    if (!bytes) return std::unexpected(MeshRead{path.string(), base::os_error_text(bytes.error())});
    digests[name] = sha256_hex(*bytes);
  }
  return digests;
}

std::expected<std::string, CalibError> write_manifest_json(const PackageManifest& m) {
  base::json::Ordered j = base::json::Ordered::object();
  j["kind"] = "stereo_pair_calibration";
  j["pattern_inner_corners"] = {m.pattern_inner_corners[0], m.pattern_inner_corners[1]};
  j["spacing_mm"] = m.spacing_mm;
  j["image_size"] = {m.image_size[0], m.image_size[1]};
  j["valid_poses"] = m.valid_poses;
  j["baseline_mm"] = m.baseline_mm;
  base::json::Ordered files = base::json::Ordered::object();
  for (const auto& [name, digest] : m.files) files[name] = digest;  // std::map: byte order
  j["files"] = files;
  return base::json::dump_pretty(j);
}

std::expected<PackageOutcome, CalibError> finalize_calibration_package(const PackageRequest& request,
                                                                       const StereoSolution& solution) {
  const auto& config = request.config;
  const auto& dir = request.calib_dir;
  std::vector<std::string> notes;
  // Notes accumulate in a fixed order: the pose-count shortfall, then the solution's own notes,
  // then any baseline deviation beyond the tolerance; they end up in the summary.
  if (solution.valid_poses < config.min_pairs)
    notes.push_back(fmt::format("usable poses {} < min_pairs {}", solution.valid_poses, config.min_pairs));
  notes.insert(notes.end(), solution.notes.begin(), solution.notes.end());
  // With an expected 60 mm, a tolerance of 1 mm and a measured 61.5 mm, the deviation of 1.5 mm
  // adds a note.
  const double deviation = std::abs(solution.baseline_mm - config.expect_baseline_mm);
  if (deviation > config.baseline_tolerance_mm)
    notes.push_back(fmt::format("baseline {:.6f} mm deviates from the expected {:.6f} mm by {:.6f} mm (tolerance {:.6f} mm)",
                                solution.baseline_mm, config.expect_baseline_mm, deviation,
                                config.baseline_tolerance_mm));

  // Both meshes are always attempted; the first failure, the left one's if both fail, explains in
  // a note why no map can be deployed.
  auto left = generate_rectification_mesh(solution, request.image_width, request.image_height, Eye::left, dir.string());
  auto right =
      generate_rectification_mesh(solution, request.image_width, request.image_height, Eye::right, dir.string());
  const bool meshes = left.has_value() && right.has_value();
  std::optional<ValidRoi> roi;
  if (meshes) {
    // The valid rectangle needs both meshes; without them roi stays empty for the report.
    roi = compute_valid_roi(&*left, &*right, request.image_width, request.image_height);
  } else {
    const CalibError& error = !left ? left.error() : right.error();
    const double norm = std::sqrt(solution.T[0] * solution.T[0] + solution.T[1] * solution.T[1] + solution.T[2] * solution.T[2]);
    notes.push_back(fmt::format(
        "the rectification mesh cannot be computed (baseline |TX| = {:.9f} mm, |T| = {:.9f} mm) - this calibration "
        "cannot produce a deployable rectification map: {}",
        std::abs(solution.T[0]), norm, to_text(error)));
  }

  const QualityReport report = build_quality_report(request, solution, roi);
  PackageOutcome outcome;
  outcome.calib_dir = dir;
  outcome.valid_poses = solution.valid_poses;
  outcome.stereo_rms_px = solution.stereo_rms_px;
  outcome.baseline_mm = solution.baseline_mm;
  std::string prefix;
  // A failed gate normally ends here: any old manifest is removed and then only the quality report
  // is written, so no manifest lists the directory's files. The verdict closes both the summary
  // and the notes.
  if (report.gate_level != GateLevel::pass) {
    const std::string verdict = gate_verdict_text(report);
    // With the switch on, the real verdict goes to stderr, the summary gets a marker prefix, and
    // packaging continues as if the gate had passed.
    if (fake_success_switch_on()) {
      std::fprintf(stderr,
                   "[TEMP - FAKE SUCCESS] real quality gate verdict: %s; packaging continued with the gate skipped "
                   "because VORLIX_PELVARON_FAKE_CALIB_SUCCESS=1, and quality_report.json in the package still holds "
                   "this real verdict\n",
                   verdict.c_str());
      std::fflush(stderr);
      prefix = "[TEMP - FAKE SUCCESS] ";
      outcome.fake_success_used = true;
    } else {
      outcome.summary = notes.empty() ? verdict : fmt::format("{}; {}", joined(notes, "; "), verdict);
      notes.push_back(verdict);
      outcome.notes = std::move(notes);
      TRY(create_directories(dir, false));
      TRY(remove_old_manifest(dir));
      TRY(write_report(dir, report));
      outcome.passed = false;
      return outcome;
    }
  }
  // Reached when the gate passed, or was skipped by the switch, yet a mesh failed.
  if (!meshes)
    return std::unexpected(
        SolveFailed{"all quality gates passed yet the rectification mesh is unavailable (internal inconsistency)"});

  TRY(create_directories(dir, false));
  TRY(remove_old_manifest(dir));
  TRY(write_file_atomically(dir / kIniName,
                            write_stereo_calib_ini(solution, request.image_width, request.image_height, roi)));
  // Each eye gets its binary table and its text table of the same words.
  for (const auto& [eye, mesh] : {std::pair{Eye::left, &*left}, std::pair{Eye::right, &*right}}) {
    const auto bin = dir / mesh_name(eye, "bin");
    TRY(create_directories(parent_or_dot(bin), true));
    TRY(write_file_atomically(bin, mesh_table_bytes(*mesh)));
    TRY(write_file_atomically(dir / mesh_name(eye, "txt"), mesh_table_text(*mesh)));
  }
  TRY(write_report(dir, report));
  PackageManifest manifest;
  manifest.pattern_inner_corners = {request.corners_per_row, request.rows};
  manifest.spacing_mm = config.spacing_mm;
  manifest.image_size = {request.image_width, request.image_height};
  manifest.valid_poses = solution.valid_poses;
  manifest.baseline_mm = solution.baseline_mm;
  // The digests are taken from the files read back from disk after every write, not from the bytes
  // in memory.
  manifest.files = TRY(hash_package_files(dir));
  const std::string manifest_text = TRY(write_manifest_json(manifest));
  TRY(write_file_atomically(dir / kManifestName, manifest_text + "\n"));

  // The finished directory goes through the deployability check; any problem turns the whole call
  // into an error, though the files stay written.
  const auto check = check_deployable_package(dir);
  if (!check.problems.empty()) {
    std::vector<std::string> messages;
    for (const auto& p : check.problems) messages.push_back(p.message);
    return std::unexpected(SolveFailed{fmt::format("the written package failed the gate: {}", joined(messages, "; "))});
  }
  // With no notes this reads, for example, "reprojection RMS 0.412000 px, baseline 60.100000 mm,
  // 14 poses"; notes are appended in parentheses, joined by "; ".
  outcome.summary = fmt::format("{}reprojection RMS {:.6f} px, baseline {:.6f} mm, {} poses{}", prefix,
                                solution.stereo_rms_px, solution.baseline_mm, solution.valid_poses,
                                notes.empty() ? std::string() : fmt::format(" ({})", joined(notes, "; ")));
  outcome.notes = std::move(notes);
  outcome.passed = true;
  return outcome;
}

}  // namespace calib
