// Random valid files, random edits: only the intended lines change, and the
// file then reads back as exactly the requested values.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>
#include <random>

#include "app/station/config/line_editor.h"
#include "app/station/config/pose_edits.h"
#include "app/station/config/tests/config_text.h"

namespace station {
namespace {

using Poses = std::map<std::string, JointCounts>;

// What the file must say: the oracle the edits are checked against.
struct Model {
  // Groups are kept in file order and compared with the reader's movements by index, so a copied
  // group is appended at the end, as the file edit appends it.
  std::vector<std::pair<std::string, Poses>> groups;
  std::uint16_t move_speed = 300;
  // nullopt means the key is absent from the file. expect_file_matches then expects the reader's
  // default of 300 for park_speed and 800 for park_time_ms.
  std::optional<std::uint16_t> park_speed;
  std::optional<std::uint16_t> park_time_ms;
};

// All randomness comes from one mt19937 seeded by the caller, so a failing seed reproduces the
// same file and the same sequence of edits.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Both bounds are inclusive, so pick(0, 6) can return any index of a seven-entry array.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  JointCounts counts() {
    JointCounts c{};
    for (auto& v : c) v = static_cast<std::uint16_t>(pick(0, 4095));
    return c;
  }
  std::string pose_name() {
    // Pose names the edits may also invent later, including ones with '-' and '_' and one that is
    // neither builtin nor used by the generator's groups.
    static const char* names[] = {"a1", "b2", "far-left", "x_9", "home", "zz", "p0"};
    return names[pick(0, 6)];
  }

  // A file in one of many layouts: line endings, indentation, spacing,
  // comments, blank lines, [calibration] before or after the groups, with or
  // without a final line feed, headers and names in either quote style.
  std::string file(Model& model) {
    // One line ending per file. Every line, added key and filler uses it, and the test takes it as
    // the ending that added lines must match.
    eol_ = chance(30) ? "\r\n" : "\n";
    std::string text;
    if (chance(30)) line(text, "# station written by hand");
    const char* robot_headers[] = {"[robot]", "[\"robot\"]", "[ 'robot' ]", "[robot] # the arm"};
    line(text, robot_headers[pick(0, 3)]);
    std::vector<std::string> robot = {
        key("park_counts", "[2043, 2092, 1195, 1250, 2000, 1200]"),
        key("joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095]]"),
        key("move_speed", std::to_string(model.move_speed)),
    };
    // park_speed is written only half the time. When it is absent, the model leaves it as nullopt
    // and the reader must supply the default.
    if (chance(50)) {
      model.park_speed = static_cast<std::uint16_t>(pick(1, 3400));
      robot.push_back(key("park_speed", std::to_string(*model.park_speed)));
    }
    // Shuffles the robot keys so that move_speed, the key speed edits replace, can sit first, last
    // or between the others.
    std::shuffle(robot.begin(), robot.end(), random_);
    for (const auto& l : robot) line(text, l);
    const bool calibration_last = chance(50);
    if (!calibration_last) calibration(text);
    const int groups = pick(1, 4);
    for (int g = 0; g < groups; ++g) {
      filler(text);
      const char* group_headers[] = {"[[movements]]", "[[ \"movements\" ]]", "[['movements']]"};
      line(text, group_headers[pick(0, 2)]);
      const std::string name = fmt::format("g{}", g);
      line(text, key("name", chance(50) ? "\"" + name + "\"" : "'" + name + "'"));
      Poses poses;
      const int count = pick(1, 5);
      for (int p = 0; p < count; ++p) {
        // About 40% of poses take one of the five builtin names. A name already drawn for this
        // group is skipped, so a group can hold fewer than count poses, but it always holds at
        // least one because the first name drawn is never a duplicate.
        const std::string pose = chance(40) ? kBuiltinPoseNames[pick(0, 4)] : pose_name();
        if (poses.contains(pose)) continue;
        poses[pose] = counts();
        line(text, key(pose, format_joint_counts(poses[pose])));
        if (chance(20)) filler(text);
      }
      model.groups.emplace_back(name, poses);
    }
    if (calibration_last) calibration(text);
    // Strips every trailing ending, CRLF or LF, so the last line is unterminated and inserting
    // after it must first end that line.
    if (chance(30)) {
      while (text.ends_with("\n")) text.resize(text.size() - (text.ends_with("\r\n") ? 2 : 1));
    }
    return text;
  }

  std::mt19937& random() { return random_; }

 private:
  void line(std::string& text, const std::string& l) { text += l + eol_; }
  std::string key(const std::string& k, const std::string& v) {
    const char* indent[] = {"", "  ", "\t"};
    const char* around[] = {" = ", "=", "  =  "};
    std::string l = fmt::format("{}{}{}{}", indent[pick(0, 2)], k, around[pick(0, 2)], v);
    if (chance(20)) l += "  # note";
    return l;
  }
  void filler(std::string& text) {
    if (chance(40)) line(text, "");
    if (chance(20)) line(text, "# comment");
  }
  void calibration(std::string& text) {
    filler(text);
    line(text, "[calibration]");
    for (const char* l : {"pattern = \"8x6\"", "spacing_mm = 25.0", "min_pairs = 8", "min_pitch_px = 12.0",
                          "expect_baseline_mm = 50.0", "baseline_tolerance_mm = 2.0"}) {
      line(text, l);
    }
  }

  std::mt19937 random_;
  std::string eol_;
};

// Lines that differ once the common beginning and end are set aside.
std::pair<std::vector<std::string>, std::vector<std::string>> changed_lines(const std::string& before,
                                                                          const std::string& after) {
  // split_lines keeps each terminator, so a line that differs only in its ending counts as
  // changed. Example: before "a\nb\nc\n" and after "a\nx\nc\n" give head 1 and tail 1, returning
  // {"b\n"} and {"x\n"}.
  std::vector<std::string> a = split_lines(before), b = split_lines(after);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return {{a.begin() + head, a.end() - tail}, {b.begin() + head, b.end() - tail}};
}

// Reads the file through the real reader, not the line editor, so the check covers what the
// station would actually load.
void expect_file_matches(const std::filesystem::path& path, const Model& model, const std::string& context) {
  auto config = read_station_config(path);
  ASSERT_TRUE(config.has_value()) << context << config.error().text();
  ASSERT_EQ(config->movements.size(), model.groups.size()) << context;
  for (std::size_t g = 0; g < model.groups.size(); ++g) {
    EXPECT_EQ(config->movements[g].name, model.groups[g].first) << context;
    EXPECT_EQ(config->movements[g].poses, model.groups[g].second) << context;
  }
  EXPECT_EQ(config->move_speed, model.move_speed) << context;
  EXPECT_EQ(config->park_speed, model.park_speed.value_or(300)) << context;
  EXPECT_EQ(config->park_time_ms, model.park_time_ms.value_or(800)) << context;
}

TEST(EditProperty, OnlyTheIntendedLinesChange) {
  testing::TempDir dir;
  const auto path = dir / "config.kelmor.toml";
  // 120 seeded files, three random edits each. Every edit builds on the file the previous edit
  // left.
  for (unsigned seed = 1; seed <= 120; ++seed) {
    Generator gen(seed);
    Model model;
    const std::string original = gen.file(model);
    testing::write_text(path, original);
    // The first line is the comment or the robot header and always has more lines after it, so it
    // is terminated and gives the file's ending.
    const std::string eol(line_ending_of(split_lines(original).front()));
    expect_file_matches(path, model, fmt::format("seed {} (as generated): ", seed));

    for (int step = 0; step < 3; ++step) {
      const std::string context = fmt::format("seed {} step {}: ", seed, step);
      const std::string before = testing::read_text(path);
      // Binds to the model's own group by reference, so updating poses here updates the oracle.
      auto& [group, poses] = model.groups[gen.pick(0, static_cast<int>(model.groups.size()) - 1)];
      const int kind = gen.pick(0, 3);
      if (kind == 0) {  // teach a cell: replace or insert one line
        // Half the time this replaces the group's first pose. Otherwise it uses a random name,
        // which may or may not already exist, so both replacement and insertion are exercised.
        const std::string pose = gen.chance(50) && !poses.empty() ? poses.begin()->first : gen.pose_name();
        const JointCounts counts = gen.counts();
        ASSERT_TRUE(write_movement_pose(path, group, pose, counts).has_value()) << context;
        poses[pose] = counts;
        const auto [old_lines, new_lines] = changed_lines(before, testing::read_text(path));
        const bool replaced = old_lines.size() == 1 && new_lines.size() == 1;
        const bool inserted = old_lines.empty() && new_lines.size() == 1;
        // The case where the file's last line was unterminated: the edit turns it into the same
        // line plus the file's ending and adds the new key line after it.
        const bool after_unterminated = old_lines.size() == 1 && new_lines.size() == 2 &&
                                        new_lines[0] == old_lines[0] + eol;
        EXPECT_TRUE(replaced || inserted || after_unterminated) << context;
        if (replaced) {
          EXPECT_EQ(line_ending_of(new_lines[0]), line_ending_of(old_lines[0])) << context;
        }
        // In all three accepted shapes, the last new line is the one holding the taught pose.
        EXPECT_TRUE(line_matches_key(new_lines.back(), pose)) << context;
      } else if (kind == 1) {  // delete a pose: one line goes
        // A group with one pose is skipped because deleting its last pose is refused. The continue
        // also skips the end-of-step checks for this step.
        if (poses.size() < 2) continue;
        const std::string pose = std::next(poses.begin(), gen.pick(0, static_cast<int>(poses.size()) - 1))->first;
        ASSERT_TRUE(delete_pose_key(path, group, pose).has_value()) << context;
        poses.erase(pose);
        const auto [old_lines, new_lines] = changed_lines(before, testing::read_text(path));
        EXPECT_EQ(old_lines.size(), 1u) << context;
        EXPECT_TRUE(new_lines.empty()) << context;
        EXPECT_TRUE(line_matches_key(old_lines.front(), pose)) << context;
      } else if (kind == 2) {  // speed: at most three key lines
        const auto requested = static_cast<std::uint32_t>(gen.pick(1, 5000));
        ASSERT_TRUE(apply_speed_change(path, requested).has_value()) << context;
        // Expected values follow the speed rule: clamp to 3400, then park_time_ms = 20000 / speed
        // with integer division. For example, 5000 gives 3400 and 5, and 1000 gives 1000 and 20.
        model.move_speed = static_cast<std::uint16_t>(std::min<std::uint32_t>(requested, 3400));
        model.park_speed = model.move_speed;
        model.park_time_ms = static_cast<std::uint16_t>(20000 / model.move_speed);
        const std::string after = testing::read_text(path);
        const auto [old_lines, new_lines] = changed_lines(before, after);
        std::size_t keyed = 0;
        for (const auto& l : new_lines) {
          keyed += line_matches_key(l, "move_speed") || line_matches_key(l, "park_speed") ||
                   line_matches_key(l, "park_time_ms");
        }
        // The changed window can contain untouched lines between two edited keys. Old lines may
        // therefore be up to those kept lines plus the three key lines, no more.
        const std::size_t kept = new_lines.size() - keyed;  // untouched lines between the edited ones
        EXPECT_LE(keyed, 3u) << context;
        EXPECT_LE(old_lines.size(), kept + 3) << context;
      } else {  // copy a group: the old text stays a prefix
        // With no name given, the copy gets a generated name, which is returned and recorded so
        // the next steps can pick and edit the new group.
        auto copied = append_movement_group(path, group, std::nullopt);
        ASSERT_TRUE(copied.has_value()) << context << copied.error().text();
        Poses copy = poses;
        model.groups.emplace_back(*copied, std::move(copy));
        const std::string after = testing::read_text(path);
        EXPECT_TRUE(after.starts_with(before)) << context;
      }
      // Every line an edit adds ends as the file's lines do.
      for (const std::string& l : split_lines(testing::read_text(path))) {
        if (!line_ending_of(l).empty()) {
          EXPECT_EQ(line_ending_of(l), eol) << context << l;
        }
      }
      expect_file_matches(path, model, context);
    }
  }
}

}  // namespace
}  // namespace station
