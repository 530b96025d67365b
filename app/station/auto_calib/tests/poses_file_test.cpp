// The positions file: what loading accepts and the message for everything
// it does not, and the bytes a write leaves behind.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/station/auto_calib/poses_file.h"
#include "app/station/config/tests/config_text.h"
#include "base/clock.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Binary mode, so no newline translation changes the bytes the golden comparison sees.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets TZ for one scope; localtime_r reads the zone only after tzset.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied at once, because a later setenv may overwrite the storage getenv's
    // pointer refers to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Puts back the earlier TZ, or removes TZ when none was set, then tzset again so later
  // local-time calls see the restored zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set before this scope.
  std::optional<std::string> old_;
};

// The doubled braces are fmt escapes for literal ones; version goes in unquoted, pattern quoted,
// and distances is spliced raw, so "" leaves that member out altogether.
std::string file_with(std::string_view version, std::string_view pattern, std::string_view distances) {
  return fmt::format(R"({{"version": {}, "updatedAt": "2025-03-09T14:15:02.123+01:00", "pattern": "{}"{}}})", version,
                     pattern, distances);
}

// A one-entry distances list labelled near; points is placed inside braces and jacobian is raw
// JSON, null by default.
std::string near_with(std::string_view points, std::string_view jacobian = "null") {
  return fmt::format(R"(, "distances": [{{"label": "near", "points": {{{}}}, "jacobian": {}}}])", points, jacobian);
}

// Six counts inside 0..4095, used wherever a case needs one valid point.
constexpr std::string_view kSix = R"("center": [2048, 2048, 2048, 2048, 2048, 1200])";

// Each file is loaded against pattern 8x6 and must give exactly its message, or none, while the
// state stays tied to the path and to the run's pattern.
TEST(AutoPosesLoad, MessagesForEachProblem) {
  TempDir dir;
  const fs::path path = dir / "poses.json";
  // The unusable text is for content that parsed but breaks a rule: count length, range, a finite
  // jacobian, a label; {} takes the per-case reason.
  const std::string unusable = "the auto-calibration position file is unusable ({}): ignoring the old positions, this "
                               "calibration is unaffected";
  // The corrupt text is for content that did not parse; its {{}} survives this first format as {},
  // so the path is filled now and the parser's words per case.
  const std::string corrupt = fmt::format(
      "the auto-calibration position file is corrupt ({}): {{}}; ignoring the old positions, this calibration is "
      "unaffected",
      path.string());
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> message;  // none: the file's content is used
  };
  // A count of 65536 and a repeated member are parse errors under the corrupt text, while 4096
  // parses and is refused as out of range under the unusable text; version and pattern mismatches
  // have texts of their own with neither wrapper.
  const Case cases[] = {
      {"a usable file", file_with("1", "8x6", near_with(kSix, "[[1.5, -0.25], [0.125, 2]]")), std::nullopt},
      {"unknown members are ignored",
       R"({"version": 1, "extra": {"a": [1]}, "updatedAt": "", "pattern": "8x6", "distances": [{"label": "near", "note": 3, "points": {}}]})",
       std::nullopt},
      {"distances absent", file_with("1", "8x6", ""), std::nullopt},
      {"version 2", file_with("2", "8x6", ""),
       "the auto-calibration position file has version 2 (this program accepts only 1): ignoring the old positions"},
      {"another pattern", file_with("1", "9x6", ""),
       "the auto-calibration position file belongs to chessboard \"9x6\" but this run uses \"8x6\": old positions are "
       "not reused"},
      {"five counts", file_with("1", "8x6", near_with(R"("left": [1, 2, 3, 4, 5])")),
       fmt::format(fmt::runtime(unusable), "near.left does not have 6 counts (it has 5)")},
      {"4096", file_with("1", "8x6", near_with(R"("left": [1, 2, 3, 4, 5, 4096])")),
       fmt::format(fmt::runtime(unusable), "near.left counts are outside 0..=4095 (no truncation, no zero padding)")},
      {"a non-finite jacobian", file_with("1", "8x6", near_with(kSix, "[[1, null], [0, 1]]")),
       fmt::format(fmt::runtime(unusable), "the jacobian of near is not finite")},
      {"a blank label",
       R"({"version": 1, "updatedAt": "", "pattern": "8x6", "distances": [{"label": " ", "points": {}}]})",
       fmt::format(fmt::runtime(unusable), "a distance has no name")},
      {"points given twice",
       R"({"version": 1, "updatedAt": "", "pattern": "8x6", "distances": [{"label": "near", "points": {}, "points": {}}]})",
       fmt::format(fmt::runtime(corrupt), "duplicate field `points`")},
      {"a count beyond 16 bits", file_with("1", "8x6", near_with(R"("left": [1, 2, 3, 4, 5, 65536])")),
       fmt::format(fmt::runtime(corrupt), "invalid value: integer `65536`, expected u16")},
      {"a fractional count", file_with("1", "8x6", near_with(R"("left": [1, 2, 3, 4, 5, 6.5])")),
       fmt::format(fmt::runtime(corrupt), "invalid type: floating point `6.5`, expected u64")},
      {"no pattern", R"({"version": 1, "updatedAt": ""})", fmt::format(fmt::runtime(corrupt), "missing field `pattern`")},
      {"a jacobian of three rows", file_with("1", "8x6", near_with(kSix, "[[1, 0], [0, 1], [0, 0]]")),
       fmt::format(fmt::runtime(corrupt), "invalid length 3, expected 2 elements")},
  };
  // Every case overwrites the same path, so none sees an earlier case's file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(path, c.text);
    const LoadedPositions loaded = load_auto_positions(path, "8x6");
    EXPECT_EQ(loaded.message, c.message);
    EXPECT_EQ(loaded.state.path, path);
    EXPECT_EQ(loaded.state.file.pattern, "8x6");
    // After any message nothing from the file survives: no distances and an empty updated_at, even
    // where the file had a stamp.
    if (c.message) {
      EXPECT_TRUE(loaded.state.file.distances.empty());
      EXPECT_EQ(loaded.state.file.updated_at, "");
    }
  }
}

TEST(AutoPosesLoad, AUsableFileBecomesTheState) {
  TempDir dir;
  write_text(dir / "poses.json", file_with("1", "8x6", near_with(kSix, "[[1.5, -0.25], [0.125, 2]]")));
  const LoadedPositions loaded = load_auto_positions(dir / "poses.json", "8x6");
  ASSERT_EQ(loaded.message, std::nullopt);
  ASSERT_EQ(loaded.state.file.distances.size(), 1u);
  const DistanceRecord& near = loaded.state.file.distances[0];
  // These values are exact binary fractions, so plain equality on doubles is safe to assert.
  EXPECT_EQ(near.jacobian, (Jacobian{{{1.5, -0.25}, {0.125, 2}}}));
  EXPECT_EQ(loaded.state.file.updated_at, "2025-03-09T14:15:02.123+01:00");
  const JointCounts planned{1, 2, 3, 4, 5, 6};
  // Stored counts are returned only where both the distance and the pose exist; a missing pose
  // (near.left) or distance (far) gives back the planned counts.
  EXPECT_EQ(stored_pose_counts(loaded.state, "near", "center", planned), (JointCounts{2048, 2048, 2048, 2048, 2048, 1200}));
  EXPECT_EQ(stored_pose_counts(loaded.state, "near", "left", planned), planned);
  EXPECT_EQ(stored_pose_counts(loaded.state, "far", "center", planned), planned);
}

TEST(AutoPosesLoad, MissingIsSilentAndWhatCannotBeReadSaysSo) {
  TempDir dir;
  const auto cannot_read = [&](const fs::path& path, std::string_view why) {
    return fmt::format(
        "cannot read the auto-calibration position file ({}): {}; this run does not start from the old positions",
        path.string(), why);
  };
  // A file under a directory that does not exist is no error at all: no message.
  EXPECT_EQ(load_auto_positions(dir / "auto-calib" / "poses.json", "8x6").message, std::nullopt);

  // 2 MiB of otherwise valid JSON.
  const std::string padding(2 << 20, ' ');
  // The size is refused before any parsing, though the content is otherwise valid; the padding is
  // twice the limit the message names.
  write_text(dir / "large.json", file_with("1", "8x6", "") + padding);
  EXPECT_EQ(load_auto_positions(dir / "large.json", "8x6").message,
            cannot_read(dir / "large.json", "larger than a positions file can be (1048576 bytes)"));

  // Nobody ever writes into the FIFO: a blocking open would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The FIFO and the directory both get the same not-a-regular-file text.
  EXPECT_EQ(load_auto_positions(dir / "fifo.json", "8x6").message, cannot_read(dir / "fifo.json", "not a regular file"));

  fs::create_directory(dir / "dir.json");
  EXPECT_EQ(load_auto_positions(dir / "dir.json", "8x6").message, cannot_read(dir / "dir.json", "not a regular file"));
}

// Shared by the write tests: near with a jacobian and two points, far with neither.
AutoPosesFile two_distances() {
  AutoPosesFile file;
  file.distances.push_back(DistanceRecord{.jacobian = Jacobian{{{1.5, -0.25}, {0.125, 2}}},
                                          .label = "near",
                                          .points = {{"up", {2048, 1990, 2048, 2048, 2048, 1200}},
                                                     {"center", {2048, 2048, 2048, 2048, 2048, 1200}}}});
  file.distances.push_back(DistanceRecord{.jacobian = std::nullopt, .label = "far", .points = {}});
  return file;
}

TEST(AutoPosesWrite, GoldenBytes) {
  // With UTC0 the offset written in updatedAt is +00:00 whatever zone the machine is in.
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  AutoPositionState state{.path = dir / "auto-calib" / "poses.json", .file = two_distances()};
  // A stale pattern and version in the state are not what gets written: the output carries version
  // 1 and the pattern passed to the write, leading space included.
  state.file.pattern = "stale";
  state.file.version = 7;
  // The manual clock is pinned to a fixed millisecond instant, so updatedAt is reproducible down
  // to its .123 fraction.
  const base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741529702123)));
  ASSERT_TRUE(write_auto_poses_file(state, " 8x6", clock));
  // The write sorts members: each distance comes out as jacobian, label, points, and the points
  // keys come out center before up, though two_distances lists up first; 2 is written as 2.0.
  EXPECT_EQ(read_text(state.path), R"({
  "version": 1,
  "updatedAt": "2025-03-09T14:15:02.123+00:00",
  "pattern": " 8x6",
  "distances": [
    {
      "jacobian": [
        [
          1.5,
          -0.25
        ],
        [
          0.125,
          2.0
        ]
      ],
      "label": "near",
      "points": {
        "center": [
          2048,
          2048,
          2048,
          2048,
          2048,
          1200
        ],
        "up": [
          2048,
          1990,
          2048,
          2048,
          2048,
          1200
        ]
      }
    },
    {
      "jacobian": null,
      "label": "far",
      "points": {}
    }
  ]
})");
  // What is written reads back as it was.
  const LoadedPositions again = load_auto_positions(state.path, " 8x6");
  // The written file loads back with no message against the same pattern.
  EXPECT_EQ(again.message, std::nullopt);
  EXPECT_EQ(auto_poses_json(again.state.file), auto_poses_json(state.file));
}

TEST(AutoPosesWrite, NotFiniteIsWrittenNull) {
  AutoPosesFile file;
  file.distances.push_back(
      DistanceRecord{.jacobian = Jacobian{{{NAN, 1}, {INFINITY, 2}}}, .label = "near", .points = {}});
  // NaN and infinity are both written as null while the finite 1 keeps its fraction as 1.0; the
  // search matches the indentation inside the first distance's jacobian.
  EXPECT_NE(auto_poses_json(file).find("[\n          null,\n          1.0\n        ],\n        [\n          null,"),
            std::string::npos)
      << auto_poses_json(file);
}

TEST(AutoPosesWrite, TheLocalOffset) {
  // The .007 fraction checks that milliseconds are padded to three digits.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741529702007));
  // POSIX TZ offsets count west as positive, so "3:30" is UTC-03:30 and "-5:30" is UTC+05:30; the
  // bracketed part is only the zone's name.
  const std::pair<const char*, const char*> cases[] = {
      {"<-0330>3:30", "2025-03-09T10:45:02.007-03:30"},
      {"<+0530>-5:30", "2025-03-09T19:45:02.007+05:30"},
      {"UTC0", "2025-03-09T14:15:02.007+00:00"},
  };
  for (const auto& [zone, text] : cases) {
    ScopedTimeZone scoped(zone);
    // One instant printed at three offsets, minutes of the offset included; each zone lasts one
    // loop pass.
    EXPECT_EQ(rfc3339_local(when), text) << zone;
  }
  ScopedTimeZone scoped("UTC0");
  // One millisecond before the epoch must round down to the previous second with .999, not to
  // .001.
  EXPECT_EQ(rfc3339_local(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999+00:00");
}

TEST(AutoPosesWrite, AStaleTemporaryIsRemovedAndUntouchedDistancesStay) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const fs::path path = dir / "auto-calib" / "poses.json";
  AutoPositionState first{.path = path, .file = two_distances()};
  // far gets one point, so the second write must carry it over unchanged.
  first.file.distances[1].points["left"] = {1, 2, 3, 4, 5, 6};
  const base::ManualClock clock;
  ASSERT_TRUE(write_auto_poses_file(first, "8x6", clock));

  // A leftover temporary must neither block the next write nor survive it.
  write_text(dir / "auto-calib" / "poses.json.tmp", "left by a crash");
  LoadedPositions loaded = load_auto_positions(path, "8x6");
  ASSERT_EQ(loaded.message, std::nullopt);
  // near gains a third point, and middle is a new distance that the reload shows appended after
  // far.
  remember_pose_counts(loaded.state, "near", "down", {2048, 2100, 2048, 2048, 2048, 1200});
  remember_pose_counts(loaded.state, "middle", "center", {7, 7, 7, 7, 7, 7});
  ASSERT_TRUE(write_auto_poses_file(loaded.state, "8x6", clock));
  EXPECT_FALSE(fs::exists(dir / "auto-calib" / "poses.json.tmp"));

  const LoadedPositions after = load_auto_positions(path, "8x6");
  ASSERT_EQ(after.message, std::nullopt);
  ASSERT_EQ(after.state.file.distances.size(), 3u);
  EXPECT_EQ(after.state.file.distances[0].points.size(), 3u);
  EXPECT_EQ(after.state.file.distances[0].jacobian, first.file.distances[0].jacobian);
  EXPECT_EQ(after.state.file.distances[1].label, "far");
  // far's points and its null jacobian come back exactly as the first write left them.
  EXPECT_EQ(after.state.file.distances[1].points, first.file.distances[1].points);
  EXPECT_EQ(after.state.file.distances[1].jacobian, std::nullopt);
  EXPECT_EQ(after.state.file.distances[2].label, "middle");
}

TEST(AutoPosesWrite, FailuresNameTheStepAndKeepTheOldFile) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const base::ManualClock clock;
  // The directory cannot be made under a regular file.
  write_text(dir / "plain", "x");
  // auto-calib cannot be made under plain, a regular file; the error names that directory and the
  // system's reason.
  AutoPositionState blocked{.path = dir / "plain" / "auto-calib" / "poses.json", .file = two_distances()};
  const auto no_directory = write_auto_poses_file(blocked, "8x6", clock);
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error(), fmt::format("failed to create the auto-calibration directory {}: Not a directory",
                                              (dir / "plain" / "auto-calib").string()));

  // A temporary that cannot be removed: the old file stays as it was.
  const fs::path path = dir / "auto-calib" / "poses.json";
  write_text(path, "old");
  // A directory holding a file sits where the temporary must go, so the temporary cannot be
  // written.
  write_text(dir / "auto-calib" / "poses.json.tmp" / "inside", "x");
  AutoPositionState state{.path = path, .file = two_distances()};
  const auto no_temporary = write_auto_poses_file(state, "8x6", clock);
  ASSERT_FALSE(no_temporary);
  // Only the prefix is fixed; the rest is the system's own text.
  EXPECT_TRUE(no_temporary.error().starts_with(fmt::format(
      "failed to write the temporary auto-calibration position file {}: ", (dir / "auto-calib" / "poses.json.tmp").string())))
      << no_temporary.error();
  // The failed write leaves the old poses.json byte for byte.
  EXPECT_EQ(read_text(path), "old");
}

}  // namespace
}  // namespace station
