/*
 * Tests finalize_calibration_package and check_deployable_package on real temporary directories.
 * One test runs the whole chain, from rendered PNG pictures through detection and solving to a
 * checked package; the rest build a Fixture from the synthetic rig's truth, so only packaging
 * runs. They cover the quality gate and its report-only result, the environment switch that forces
 * packaging past a failed gate, mesh failures, relative directories, comma-decimal locales and
 * interrupted rewrites. A final test damages copies of a good package and checks every problem
 * code the checker reports. TempDir removes its tree and FakeSwitch unsets the variable when they
 * go out of scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "calib/file_bytes.h"
#include "calib/image.h"
#include "calib/ini.h"
#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/package.h"
#include "calib/package_check.h"
#include "calib/parallel.h"
#include "calib/testing/synthetic_rig.h"
#include "tests/support/comma_locale.h"

namespace calib {
namespace {

namespace fs = std::filesystem;
using namespace calib::testing;

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
  TempDir() {
    char pattern[] = "/tmp/lq-calib-package-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // Removal failures are reported through ec instead of being thrown from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs with the fake-success switch set to a value (or unset), restoring it.
class FakeSwitch {
 public:
  explicit FakeSwitch(const char* value) {
    // A null value unsets the variable, so a value inherited from the environment cannot change
    // the outcome.
    if (value) ::setenv(kFakeCalibSuccessVariable, value, 1);
    else ::unsetenv(kFakeCalibSuccessVariable);
  }
  // Unsets the variable rather than restoring any earlier value.
  ~FakeSwitch() { ::unsetenv(kFakeCalibSuccessVariable); }
};

// Only file names, in sorted order, so tests can compare a whole directory listing at once.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// An unreadable file reads as empty text, which then fails the parse or search that follows.
std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or(""); }

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Problem codes in the checker's order, so tests pin the order as well as the set.
std::vector<std::string> codes(const PackageCheck& check) {
  std::vector<std::string> out;
  for (const auto& p : check.problems) out.push_back(p.code);
  return out;
}

// A request and solution from the rig's truth: no rendering, no solve.
struct Fixture {
  StereoRig rig = reference_rig(640, 400);
  StereoSolution solution;
  PackageRequest request;

  Fixture(std::uint64_t valid_poses, fs::path dir) {
    const BoardSpec board;
    // The solution comes straight from the rig's truth, and each pose's corners are exact
    // projections, so the reprojection error is zero.
    solution = rectified_truth(rig, valid_poses);
    request.capture_dir = "/runs/r1/captures";
    request.calib_dir = std::move(dir);
    // With 6 poses, the gate message cites min_pairs 10, matching the second value here.
    request.config = {board.spacing, 10, 50, 1};
    request.corners_per_row = board.cols;
    request.rows = board.rows;
    request.image_width = rig.width;
    request.image_height = rig.height;
    const auto poses = varied_poses(rig, board, valid_poses);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      auto [left, right] = true_corners(rig, poses[i], board);
      // Poses are named p0, p1, and so on, each with its exact left and right corners.
      request.poses.push_back({"p" + std::to_string(i), std::move(left), std::move(right)});
    }
  }
};

TEST(PackageEndToEnd, RenderedPicturesBecomeACheckedPackage) {
  const auto rig = reference_rig(960, 600);
  const BoardSpec board;
  RenderOptions options = camera_like_render();
  // Ten poses are rendered with camera-like settings at 960 x 600.
  const auto pairs = render_pairs(rig, varied_poses(rig, board, 10), board, options);
  // The pictures as the station stores them: PNG files' bytes.
  const auto encoded = encode_pairs_png(pairs);
  // Spans over the PNG bytes, in the order they were encoded.
  std::vector<std::span<const std::uint8_t>> views(encoded.begin(), encoded.end());
  const auto decoded = decode_grayscale_images(views);
  std::vector<const GrayImage*> images;
  for (const auto& d : decoded) {
    ASSERT_TRUE(d) << to_text(d.error());
    images.push_back(&*d);
  }
  // Detection returns one result per image; pair i's left and right views are entries 2i and 2i+1.
  const auto found = detect_chessboards_opencv(images, board.cols, board.rows);
  // The solve request gets each pose's corners together with the image size; the package request
  // below gets the same corners without it.
  SolveRequest solve{{}, board.cols, board.rows, board.spacing};
  PackageRequest request;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(found[2 * i] && found[2 * i + 1]);
    solve.poses.push_back({"pose" + std::to_string(i), found[2 * i]->corners, found[2 * i + 1]->corners, rig.width, rig.height});
    request.poses.push_back({"pose" + std::to_string(i), found[2 * i]->corners, found[2 * i + 1]->corners});
  }
  std::vector<std::string> notes;
  const auto solved = solve_fisheye_stereo(solve, notes);
  ASSERT_TRUE(solved) << to_text(solved.error());
  const auto solution = assemble_stereo_solution(solve.poses.size(), solved->fit, solved->rectification, notes);

  TempDir temp;
  request.capture_dir = temp.path() / "captures";
  request.calib_dir = temp.path() / "run" / "calib";
  // The second config value is 8 here, below the ten poses supplied.
  request.config = {board.spacing, 8, 50, 1};
  request.corners_per_row = board.cols;
  request.rows = board.rows;
  request.image_width = rig.width;
  request.image_height = rig.height;
  const auto outcome = finalize_calibration_package(request, solution);
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_TRUE(outcome->passed) << outcome->summary;
  EXPECT_FALSE(outcome->fake_success_used);
  EXPECT_TRUE(outcome->summary.starts_with("reprojection RMS ")) << outcome->summary;
  EXPECT_NE(outcome->summary.find(" px, baseline 50.0"), std::string::npos) << outcome->summary;
  EXPECT_TRUE(outcome->summary.ends_with(", 10 poses")) << outcome->summary;
  // A passed package must show no checker problems.
  EXPECT_TRUE(check_deployable_package(request.calib_dir).problems.empty());
  EXPECT_EQ(files_in(request.calib_dir),
            (std::set<std::string>{"manifest.json", "quality_report.json", "stereo_calib.ini", "stereo_calib_left_mesh.bin",
                                   "stereo_calib_left_mesh.txt", "stereo_calib_right_mesh.bin",
                                   "stereo_calib_right_mesh.txt"}));

  // The manifest's digests are those sha256sum computes, stereo_calib.ini first.
  const auto manifest = base::json::parse_strict(read_text(request.calib_dir / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["kind"], "stereo_pair_calibration");
  EXPECT_EQ((*manifest)["valid_poses"], 10);
  // sha256sum prints 64 hex digits, two separator characters, then the name; substr(66, size - 67)
  // also drops the trailing newline.
  const std::string command = "cd '" + request.calib_dir.string() + "' && sha256sum stereo_calib*";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int listed = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    const std::string digest = text.substr(0, 64), name = text.substr(66, text.size() - 67);
    EXPECT_EQ((*manifest)["files"][name], digest) << name;
    ++listed;
  }
  ::pclose(pipe);
  // Five files match stereo_calib*: the INI plus both meshes in two formats each.
  EXPECT_EQ(listed, 5);
  const auto manifest_text = read_text(request.calib_dir / "manifest.json");
  // In the manifest text, the INI's entry precedes the left mesh's.
  EXPECT_LT(manifest_text.find("\"stereo_calib.ini\""), manifest_text.find("\"stereo_calib_left_mesh.bin\""));
  EXPECT_TRUE(manifest_text.ends_with("}\n"));
}

TEST(PackageFinalize, FailedGatesWriteOnlyTheReport) {
  TempDir temp;
  Fixture f(6, temp.path() / "calib");
  FakeSwitch off(nullptr);
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_FALSE(outcome->passed);
  // With six poses against min_pairs 10, gate P1 fails on valid_poses.
  const std::string verdict = "quality gates not all passed: P1 (fail: valid_poses)";
  EXPECT_EQ(outcome->summary, "usable poses 6 < min_pairs 10; " + verdict);
  EXPECT_EQ(outcome->notes, (std::vector<std::string>{"usable poses 6 < min_pairs 10", verdict}));
  // When the gate fails, only the report is written.
  EXPECT_EQ(files_in(f.request.calib_dir), std::set<std::string>{"quality_report.json"});
  const auto report = base::json::parse_strict(read_text(f.request.calib_dir / "quality_report.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["gate_level"], "fail");
  EXPECT_EQ((*report)["captured_poses"], 6);
}

TEST(PackageFinalize, FakeSuccessSwitchOnlyOnOne) {
  // Each of these values leaves the switch off.
  for (const char* value : {"true", "11", "", "1 "}) {
    TempDir temp;
    Fixture f(6, temp.path() / "calib");
    FakeSwitch on(value);
    const auto outcome = finalize_calibration_package(f.request, f.solution);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->passed) << value;
    EXPECT_EQ(files_in(f.request.calib_dir), std::set<std::string>{"quality_report.json"}) << value;
  }
  TempDir temp;
  Fixture f(6, temp.path() / "calib");
  FakeSwitch on("1");
  ::testing::internal::CaptureStderr();
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_TRUE(outcome->passed);
  EXPECT_TRUE(outcome->fake_success_used);
  EXPECT_EQ(err,
            "[TEMP - FAKE SUCCESS] real quality gate verdict: quality gates not all passed: P1 (fail: valid_poses); "
            "packaging continued with the gate skipped because VORLIX_PELVARON_FAKE_CALIB_SUCCESS=1, and "
            "quality_report.json in the package still holds this real verdict\n");
  // The RMS is 0 because the fixture's corners are exact projections of the rig.
  EXPECT_TRUE(outcome->summary.starts_with("[TEMP - FAKE SUCCESS] reprojection RMS 0.000000 px, baseline "))
      << outcome->summary;
  EXPECT_TRUE(outcome->summary.ends_with(" mm, 6 poses (usable poses 6 < min_pairs 10)")) << outcome->summary;
  // The forced package is still complete, while its report keeps the fail verdict.
  EXPECT_TRUE(check_deployable_package(f.request.calib_dir).problems.empty());
  EXPECT_NE(read_text(f.request.calib_dir / "quality_report.json").find("\"gate_level\": \"fail\""), std::string::npos);
}

TEST(PackageFinalize, FakeSwitchNeverPackagesWithoutMeshes) {
  TempDir temp;
  Fixture f(6, temp.path() / "calib");
  f.solution.left.fx = 1e9;  // source offsets beyond the S13.10 range
  FakeSwitch on("1");
  ::testing::internal::CaptureStderr();
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  (void)::testing::internal::GetCapturedStderr();
  // The switch skips only the gate; a mesh that cannot be generated is still an error.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_text(outcome.error()),
            "Calibration solve did not converge: all quality gates passed yet the rectification mesh is unavailable "
            "(internal inconsistency)");
}

TEST(PackageFinalize, MeshFailureNoteAndBaselineNote) {
  TempDir temp;
  Fixture f(12, temp.path() / "calib");
  // An expected baseline of 60 against a rig near 50 adds a deviation note, and the oversized fx
  // adds the mesh note after it.
  f.request.config.expect_baseline_mm = 60;
  f.solution.left.fx = 1e9;
  FakeSwitch off(nullptr);
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->passed);
  ASSERT_GE(outcome->notes.size(), 3u);
  EXPECT_TRUE(outcome->notes[0].starts_with("baseline 50.002225 mm deviates from the expected 60.000000 mm by 9.99"))
      << outcome->notes[0];
  EXPECT_TRUE(outcome->notes[1].starts_with("the rectification mesh cannot be computed (baseline |TX| = 50.000000000 mm, "
                                            "|T| = 50.002224950 mm) - this calibration cannot produce a deployable "
                                            "rectification map: Calibration solve did not converge: failed to generate "
                                            "the left rectification mesh ("))
      << outcome->notes[1];
}

TEST(PackageFinalize, RelativeDirectoryAndTemporaryNames) {
  TempDir temp;
  const auto previous = fs::current_path();
  fs::current_path(temp.path());
  Fixture f(12, "pkg");
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  // The working directory is restored before any ASSERT can return early, so later tests do not
  // run inside a deleted directory.
  fs::current_path(previous);
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_TRUE(outcome->passed) << outcome->summary;
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "pkg" / "stereo_calib.ini"));
  // No file may keep a temporary .tmp- name once the package is finished.
  for (const auto& name : files_in(temp.path() / "pkg")) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(PackageFinalize, CommaDecimalDesktopStillMakesADeployablePackage) {
  lq::testing::ScopedCommaNumbers comma;
  if (!comma.active()) GTEST_SKIP() << "cannot build a comma-decimal locale here";
  TempDir temp;
  Fixture f(12, temp.path() / "calib");
  // The added digits check that fx survives writing and reading to within 1e-6 under the comma
  // locale.
  f.solution.left.fx += 0.1234568;
  const auto outcome = finalize_calibration_package(f.request, f.solution);
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_TRUE(outcome->passed) << outcome->summary;
  EXPECT_TRUE(check_deployable_package(f.request.calib_dir).problems.empty());
  const auto ini = parse_ini_text(read_text(f.request.calib_dir / "stereo_calib.ini"));
  EXPECT_NEAR(ini_get_f64(ini, "LEFT_CAM", "fx").value_or(0), f.solution.left.fx, 1e-6);
  // STEREO_R's row0 must still split into numbers at its commas.
  EXPECT_TRUE(parse_ini_matrix_row("STEREO_R", 0, ini_get(ini, "STEREO_R", "row0").value_or("")));
}

TEST(PackageFinalize, InterruptedRewriteOfAnOlderPackageFailsTheCheck) {
  TempDir temp;
  Fixture f(12, temp.path() / "calib");
  ASSERT_TRUE(finalize_calibration_package(f.request, f.solution)->passed);
  ASSERT_TRUE(check_deployable_package(f.request.calib_dir).problems.empty());
  // Block the right mesh's temporary name: the rewrite stops half way.
  const auto blocker = f.request.calib_dir / (".stereo_calib_right_mesh.bin.tmp-" + std::to_string(::getpid()));
  fs::create_directory(blocker);
  f.solution.left.fx *= 1.001;
  const auto failed = finalize_calibration_package(f.request, f.solution);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(to_text(failed.error()).starts_with("Deployable package write failed: " + blocker.string() + ": "))
      << to_text(failed.error());
  // After the failure, the check reports only a missing manifest, so the half-rewritten package is
  // not deployable.
  EXPECT_EQ(codes(check_deployable_package(f.request.calib_dir)), std::vector<std::string>{"missing_manifest"});
  fs::remove(blocker);

  // A failed-gate run beside an older package leaves it undeployable too.
  ASSERT_TRUE(finalize_calibration_package(f.request, f.solution)->passed);
  // A six-pose run aimed at the same directory as the good package.
  Fixture failing(6, f.request.calib_dir);
  // The switch is unset so the failing run cannot be forced through.
  FakeSwitch off(nullptr);
  ASSERT_FALSE(finalize_calibration_package(failing.request, failing.solution)->passed);
  EXPECT_EQ(codes(check_deployable_package(f.request.calib_dir)), std::vector<std::string>{"missing_manifest"});
}

TEST(PackageCheckCodes, EveryCodeFromAFixture) {
  TempDir temp;
  Fixture f(12, temp.path() / "good");
  ASSERT_TRUE(finalize_calibration_package(f.request, f.solution)->passed);
  const auto good_ini = read_text(f.request.calib_dir / "stereo_calib.ini");
  // Each case damages its own copy of the good package.
  const auto copy_of_good = [&](const std::string& name) {
    const auto dir = temp.path() / name;
    fs::copy(f.request.calib_dir, dir);
    return dir;
  };
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    // The expectation flags a case whose text to replace is absent from the INI.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const auto p2_row0 = good_ini.substr(good_ini.find("[P2]"));
  // row0_line is the full row0=... line of [P2], without its newline.
  const std::string row0_line = p2_row0.substr(p2_row0.find("row0="), p2_row0.find('\n', p2_row0.find("row0=")) - p2_row0.find("row0="));
  // Rebuilds row0 with only the first keep values; for example, pieces_of(3) on a,b,c,d gives
  // row0=a,b,c.
  const auto pieces_of = [&](int keep) {
    std::string value = row0_line.substr(5);
    std::vector<std::string> parts;
    for (std::size_t at = 0; at != std::string::npos;) {
      const auto comma = value.find(',', at);
      parts.push_back(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? comma : comma + 1;
    }
    std::string out = "row0=";
    for (int i = 0; i < keep; ++i) out += (i ? "," : "") + parts[static_cast<std::size_t>(i)];
    return out;
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> codes;
    std::string first_message;
  };
  // The cases below show these results: key names in capitals and fx=nan pass with no code, -0 in
  // P2's fourth column counts as zero, a missing section hides a bad projection, and an INI grown
  // by kMaxCheckedIniBytes is reported like an empty one.
  const std::vector<Case> cases = {
      {"good", [](const fs::path&) {}, {}, ""},
      {"empty directory", [](const fs::path& d) { fs::remove_all(d); fs::create_directory(d); }, {"missing_ini"},
       "stereo_calib.ini is missing: a deployable calibration package must contain it"},
      {"ini is a directory",
       [](const fs::path& d) { fs::remove(d / "stereo_calib.ini"); fs::create_directory(d / "stereo_calib.ini"); },
       {"missing_ini"}, ""},
      {"empty ini", [](const fs::path& d) { write_text(d / "stereo_calib.ini", ""); },
       {"missing_section", "missing_section", "missing_section", "missing_section", "missing_section",
        "missing_section", "missing_section", "missing_section", "missing_section", "missing_section",
        "missing_section"},
       "Section [META] is missing (the board's live_camera reports missing [META] section)"},
      {"missing key", [&](const fs::path& d) { write_text(d / "stereo_calib.ini", replace(good_ini, "\nk3=", "\nkx=")); },
       {"missing_key"}, "[LEFT_CAM] is missing k3 (the board's live_camera reports missing [LEFT_CAM] k3)"},
      {"key in capitals", [&](const fs::path& d) { write_text(d / "stereo_calib.ini", replace(good_ini, "\nfx=", "\nFX=")); },
       {}, ""},
      {"P2 row0 with three numbers",
       [&](const fs::path& d) { write_text(d / "stereo_calib.ini", replace(good_ini, row0_line, pieces_of(3))); },
       {"unparsable_numbers"}, "Failed to parse intrinsics/projection matrix (fx or P2 is not a number)"},
      {"P2 row0 third piece not a number",
       [&](const fs::path& d) {
         // pieces_of(4) without the pieces_of(3) prefix and its comma is the fourth value, so the
         // row becomes the first two values, then abc, then the fourth.
         write_text(d / "stereo_calib.ini", replace(good_ini, row0_line, pieces_of(2) + ",abc," + pieces_of(4).substr(pieces_of(3).size() + 1)));
       },
       {"unparsable_numbers"}, ""},
      {"P2 row0 fourth number 0",
       [&](const fs::path& d) { write_text(d / "stereo_calib.ini", replace(good_ini, row0_line, pieces_of(3) + ",-0")); },
       {"invalid_projection"},
       "Invalid intrinsics or baseline projection (fx<=0 or P2 column 4 is 0) --the board's live_camera reports focal "
       "lengths/baseline projection are invalid"},
      {"fx nan", [&](const fs::path& d) {
         const auto at = good_ini.find("\nfx=");
         // Replaces the value of the first fx line, keeping everything from that line's newline
         // onward.
         write_text(d / "stereo_calib.ini", good_ini.substr(0, at) + "\nfx=nan" + good_ini.substr(good_ini.find('\n', at + 1)));
       }, {}, ""},
      {"short left mesh", [](const fs::path& d) { fs::resize_file(d / "stereo_calib_left_mesh.bin", 9503); },
       {"mesh_size"}, "stereo_calib_left_mesh.bin is 9503 bytes, expected 9504 bytes"},
      {"no right mesh", [](const fs::path& d) { fs::remove(d / "stereo_calib_right_mesh.bin"); }, {"missing_mesh"},
       "stereo_calib_right_mesh.bin is missing"},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); }, {"missing_manifest"},
       "manifest.json is missing (the board compares sha256 against it after an update)"},
      {"missing section with a bad projection",
       [&](const fs::path& d) {
         write_text(d / "stereo_calib.ini", replace(replace(good_ini, "[META]", "[MET]"), row0_line, pieces_of(3) + ",0"));
       },
       {"missing_section"}, ""},
      {"oversized ini", [&](const fs::path& d) {
         write_text(d / "stereo_calib.ini", good_ini + std::string(kMaxCheckedIniBytes, '#'));
       }, std::vector<std::string>(11, "missing_section"), ""},
  };
  for (const auto& c : cases) {
    // Directory names come from each case's index: case-0, case-1, and so on.
    const auto dir = copy_of_good(std::string("case-") + std::to_string(&c - cases.data()));
    c.damage(dir);
    const auto check = check_deployable_package(dir);
    EXPECT_EQ(codes(check), c.codes) << c.name;
    // ini_path is the expected path even when the file is missing.
    EXPECT_EQ(check.ini_path, dir / "stereo_calib.ini");
    // Only non-empty expected messages are compared, and only against the first problem.
    if (!c.first_message.empty() && !check.problems.empty()) {
      EXPECT_EQ(check.problems[0].message, c.first_message) << c.name;
    }
  }
  // An absent directory: only the INI is reported.
  EXPECT_EQ(codes(check_deployable_package(temp.path() / "nowhere")), std::vector<std::string>{"missing_ini"});
  // An empty INI beside nothing else: sections first, then meshes and manifest.
  const auto bare = temp.path() / "bare";
  fs::create_directory(bare);
  write_text(bare / "stereo_calib.ini", "");
  auto expected = std::vector<std::string>(11, "missing_section");
  expected.insert(expected.end(), {"missing_mesh", "missing_mesh", "missing_manifest"});
  // After the eleven section codes come two missing meshes, then the missing manifest.
  EXPECT_EQ(codes(check_deployable_package(bare)), expected);
}

}  // namespace
}  // namespace calib
