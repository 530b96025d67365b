// The numbers of automatic positioning: the target bands, the dominant axes
// taken from the taught counts, and the inverted step.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/station/auto_calib/steering.h"
#include "app/station/auto_calib/targets.h"

namespace station {
namespace {

// Checks the numbers behind automatic positioning: whether a board's corner bounds sit in the band
// of a built-in target, which two joints a group's taught counts make dominant, and the inverted,
// clamped and rounded Jacobian step. The helpers box and plan_of build the inputs. Each
// table-driven test runs every case through the function and labels a failure with the case's
// text. kNaN feeds the cases that expect a non-finite input to be refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A board whose corners span the box, in a picture of the size.
CornerBounds box(double min_x, double min_y, double max_x, double max_y, double width = 640, double height = 400) {
  // The centre is the midpoint of the box, so box(280, 100, 360, 156) gives centre_y 128, which is
  // 0.32 of the default 400 px height.
  return CornerBounds{.centre_x = (min_x + max_x) / 2,
                      .centre_y = (min_y + max_y) / 2,
                      .width = width,
                      .height = height,
                      .min_x = min_x,
                      .min_y = min_y,
                      .max_x = max_x,
                      .max_y = max_y};
}

TEST(AutoTargetBand, EdgesOfEachBand) {
  struct Case {
    const char* what;
    CornerBounds bounds;
    std::size_t target;
    bool in;
  };
  // Each pair of cases straddles one edge. For up, a centre of 128 is in but 128.1 is out. For
  // down, 250..294.2 gives 272.1, past 0.68 of 400 (272). Left and right do the same against 204.8
  // and 435.2 of 640. A box closer than 20 px to the edge it heads for is out. For center the band
  // is 0.04 of 640, 25.6 px, so a centre 25.5 px right of 320 is in and 25.7 px is out.
  const Case cases[] = {
      {"up: centre exactly at 0.32 of the height", box(280, 100, 360, 156), 1, true},
      {"up: just below 0.32", box(280, 100.2, 360, 156), 1, false},
      {"up: 19.9 px from the top", box(280, 19.9, 360, 156), 1, false},
      {"up: 20 px from the top", box(280, 20, 360, 156), 1, true},
      {"down: past 0.68", box(280, 250, 360, 294.2), 2, true},
      {"down: 19.9 px from the bottom", box(280, 250, 360, 380.1), 2, false},
      {"left: short of 0.32", box(150, 160, 259.4, 240), 3, true},
      {"left: past 0.32", box(150, 160, 260, 240), 3, false},
      {"right: past 0.68", box(380.6, 160, 490, 240), 4, true},
      {"right: short of 0.68", box(380.2, 160, 490, 240), 4, false},
      {"right: 19.9 px from the right", box(440, 160, 620.1, 240), 4, false},
      {"center: 0.04 of 640 is the band", box(305.5, 160, 385.5, 240), 0, true},
      {"center: just past it", box(305.7, 160, 385.7, 240), 0, false},
      // 0.04 of 100 is 4: the band is the 10 px floor.
      {"small: 10 px right of the middle", box(40, 30, 80, 70, 100, 100), 0, true},
      {"small: 10.1 px right of the middle", box(40.1, 30, 80.1, 70, 100, 100), 0, false},
      {"small: 10 px below the middle", box(30, 40, 70, 80, 100, 100), 0, true},
      {"center board on the up target", box(280, 160, 360, 240), 1, false},
      {"no index 5", box(280, 160, 360, 240), 5, false},
      {"a NaN side", box(kNaN, 160, 360, 240), 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_target_band(c.bounds, c.target), c.in) << c.what;
}

// Only the exact lower-case built-in names map to an index: center is 0 and right is 4, while a
// synonym or a capitalised name gives nullopt.
TEST(AutoTargetBand, BuiltInNamesOnly) {
  EXPECT_EQ(auto_target_index("center"), 0u);
  EXPECT_EQ(auto_target_index("right"), 4u);
  EXPECT_EQ(auto_target_index("middle"), std::nullopt);
  EXPECT_EQ(auto_target_index("Center"), std::nullopt);
}

RunPlan plan_of(const std::vector<std::pair<std::string, JointCounts>>& poses) {
  RunPlan plan;
  // Each given pose is taught in the group near, the only group that dominant_axes is asked about
  // below.
  for (const auto& [name, counts] : poses) plan.poses.push_back({.movement = "near", .pose = name, .counts = counts});
  // Another group's poses never count.
  plan.poses.push_back({.movement = "far", .pose = "left", .counts = {0, 0, 0, 0, 0, 0}});
  return plan;
}

TEST(AutoDominantAxes, FromTheTaughtCounts) {
  const JointCounts c{2048, 2048, 2048, 2048, 2048, 1200};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, JointCounts>> poses;
    std::optional<DominantAxes> axes;
  };
  // In the tie case, right minus left is 40 on joints 0 and 1, so the lower joint, 0, is A. Down
  // minus up is 50 on joints 2 and 3, so B is 2. In the second case up/down differs most on joint
  // 1, which A already holds, so B falls to joint 3, tied with joint 4 at 20. With left and up
  // missing, center takes their place: right minus center is 42 on joint 4 and down minus center
  // is 22 on joint 3.
  const Case cases[] = {
      {"ties: the lower axis",
       {{"center", c},
        {"left", {2000, 2008, 2048, 2048, 2048, 1200}},
        {"right", {2040, 1968, 2048, 2048, 2048, 1200}},
        {"up", {2048, 2048, 2000, 2100, 2048, 1200}},
        {"down", {2048, 2048, 2050, 2050, 2048, 1200}}},
       DominantAxes{.a = 0, .b = 2}},
      {"A equal to B: the next largest nonzero up/down axis",
       {{"center", c},
        {"left", {2048, 2000, 2048, 2048, 2048, 1200}},
        {"right", {2048, 2050, 2048, 2048, 2048, 1200}},
        {"up", {2048, 2000, 2048, 2040, 2030, 1200}},
        {"down", {2048, 2060, 2048, 2060, 2050, 1200}}},
       DominantAxes{.a = 1, .b = 3}},
      {"A equal to B and no other up/down axis",
       {{"center", c},
        {"left", {2048, 2000, 2048, 2048, 2048, 1200}},
        {"right", {2048, 2050, 2048, 2048, 2048, 1200}},
        {"up", {2048, 2000, 2048, 2048, 2048, 1200}},
        {"down", {2048, 2060, 2048, 2048, 2048, 1200}}},
       std::nullopt},
      {"equal left and right counts",
       {{"center", c}, {"left", c}, {"right", c}, {"up", {2048, 2000, 2048, 2048, 2048, 1200}}, {"down", c}},
       std::nullopt},
      {"no center",
       {{"left", {2000, 2048, 2048, 2048, 2048, 1200}},
        {"right", {2100, 2048, 2048, 2048, 2048, 1200}},
        {"up", {2048, 2000, 2048, 2048, 2048, 1200}},
        {"down", {2048, 2100, 2048, 2048, 2048, 1200}}},
       std::nullopt},
      {"missing left and up stand in with center",
       {{"center", c}, {"right", {2048, 2048, 2048, 2048, 2090, 1200}}, {"down", {2048, 2048, 2048, 2070, 2048, 1200}}},
       DominantAxes{.a = 4, .b = 3}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const auto axes = dominant_axes(plan_of(test.poses), "near");
    if (test.axes) {
      ASSERT_TRUE(axes) << axes.error();
      EXPECT_EQ(axes->a, test.axes->a);
      EXPECT_EQ(axes->b, test.axes->b);
    } else {
      // Every refused case, including a group with no center pose, ends in the same message asking
      // for the group's five points to be taught.
      ASSERT_FALSE(axes);
      EXPECT_EQ(axes.error(),
                "pose near has no difference between the left/right or up/down taught counts: cannot determine the "
                "two dominant axes; teach the 5 points of this group first");
    }
  }
}

TEST(AutoJacobianStep, InvertsClampsAndRounds) {
  using Step = std::optional<std::pair<std::int16_t, std::int16_t>>;
  struct Case {
    const char* what;
    Jacobian j;
    double ex, ey;
    Step step;
  };
  // The step is the inverse of J times the pixel error. For the crossed axes, J = [[0, 2], [3, 0]]
  // has determinant -6 and inverse [[0, 1/3], [1/2, 0]], so the error (4, 9) gives (3, 2). A
  // determinant of 1e-10 gives no step, while 1e-9 still inverts. The 500 px error is clamped to
  // 40 and -40. A half rounds away from zero to 1. When both parts round to 0 there is no step,
  // but a single zero part is kept.
  const Case cases[] = {
      {"det 1e-10", {{{1e-5, 0}, {0, 1e-5}}}, 100, 100, std::nullopt},
      {"det exactly 1e-9 still inverts", {{{1e-9, 0}, {0, 1}}}, 1e-9, 0, Step{{1, 0}}},
      {"an error of 500 px", {{{1, 0}, {0, 1}}}, 500, -500, Step{{40, -40}}},
      {"halves away from zero", {{{2, 0}, {0, 2}}}, 1, -1, Step{{1, -1}}},
      {"both round to 0", {{{1, 0}, {0, 1}}}, 0.49, -0.4, std::nullopt},
      {"one rounds to 0", {{{1, 0}, {0, 1}}}, 0.49, 3, Step{{0, 3}}},
      {"crossed axes", {{{0, 2}, {3, 0}}}, 4, 9, Step{{3, 2}}},
      {"a NaN error", {{{1, 0}, {0, 1}}}, kNaN, 5, std::nullopt},
      {"a NaN in J", {{{1, kNaN}, {0, 1}}}, 5, 5, std::nullopt},
      {"an infinite J", {{{INFINITY, 0}, {0, 1}}}, 5, 5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(jacobian_step(c.j, c.ex, c.ey), c.step) << c.what;
}

TEST(AutoSteering, ReachableCountsAndTheirText) {
  // 4100 becomes 4095 and 2060 becomes the table's 2051. -3 becomes 0 even though the table
  // reaches -100, so the count range bounds it as well.
  EXPECT_EQ(reachable_count(4100, {0, 4095}), 4095);
  EXPECT_EQ(reachable_count(-3, {-100, 4095}), 0);
  EXPECT_EQ(reachable_count(2060, {100, 2051}), 2051);
  EXPECT_EQ(reachable_count(2060, {5000, 6000}), 2060);  // a table outside the count range: the range alone
  // The six counts are printed in brackets, separated by a comma and a space.
  EXPECT_EQ(counts_text({1, 2, 3, 4095, 0, 6}), "[1, 2, 3, 4095, 0, 6]");
}

}  // namespace
}  // namespace station
