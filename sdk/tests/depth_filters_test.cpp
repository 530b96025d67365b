// Threshold, spatial filter and hole fill: hand-made cases for the rules,
// and random images against the plain reference versions.
#include <string>
#include <vector>

#include "depth/vector_path.h"
#include "sdk/tests/kvz_test_support.h"
#include "sdk/tests/reference/naive_depth_filters.h"

namespace kvz {
namespace {

using Image = std::vector<uint16_t>;

// Runs a test once per vector path the CPU offers, restoring the default.
class EachVectorPath : public ::testing::TestWithParam<VectorPath> {
 protected:
  // set_vector_path returns the path it actually selected; when that differs from the request, the
  // CPU lacks AVX2 and the case is skipped instead of running on SSE2 twice.
  void SetUp() override {
    if (set_vector_path(GetParam()) != GetParam()) GTEST_SKIP() << "this CPU has no AVX2";
  }
  // Puts back the best path the CPU offers, so a forced SSE2 run does not carry over into later
  // tests.
  void TearDown() override { set_vector_path(cpu_has_avx2() ? VectorPath::kAvx2 : VectorPath::kSse2); }
};

// Gives instantiated tests readable suffixes instead of parameter indices.
std::string path_name(const ::testing::TestParamInfo<VectorPath>& info) {
  return info.param == VectorPath::kAvx2 ? "Avx2" : "Sse2";
}

Image threshold_reference(const Image& in, uint16_t minimum, uint16_t maximum) {
  Image out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t v = in[i];
    // Zero stays zero, both bounds are inclusive, and a maximum of 0 turns off the upper test; for
    // example, bounds 300..0 keep 65535.
    out[i] = v != 0 && v >= minimum && (maximum == 0 || v <= maximum) ? v : 0;
  }
  return out;
}

// Every length around the eight-value steps, in place and not, with and
// without an upper bound.
using DepthThresholdPaths = EachVectorPath;
TEST_P(DepthThresholdPaths, MatchesTheDefinitionForEveryLengthAndBound) {
  struct Bounds {
    uint16_t minimum, maximum;
  };
  // Lengths 1 to 41 cover five full eight-value steps and every remainder from 0 to 7; seeding
  // with count gives each length distinct but repeatable data.
  for (size_t count = 1; count <= 41; ++count) {
    const Image input = testing::random_depth(count, static_cast<uint32_t>(count));
    for (const Bounds b : {Bounds{300, 0}, Bounds{995, 1005}, Bounds{0, 0}, Bounds{0, 65535}, Bounds{65535, 0},
                           Bounds{1000, 1000}}) {
      SCOPED_TRACE(::testing::Message() << count << " values, " << b.minimum << ".." << b.maximum);
      const Image want = threshold_reference(input, b.minimum, b.maximum);
      // One extra slot holds 0xBEEF and the declared capacity is count + 1, so a larger buffer is
      // accepted but only count values may be written.
      Image out(count + 1, 0xBEEF);
      ASSERT_EQ(kvz_depth_threshold(input.data(), count, b.minimum, b.maximum, out.data(), count + 1), KVZ_STATUS_OK);
      EXPECT_EQ(Image(out.begin(), out.begin() + static_cast<long>(count)), want);
      EXPECT_EQ(out[count], 0xBEEF);
      // In place, the output pointer equals the input pointer and the capacity is exactly count.
      Image in_place = input;
      ASSERT_EQ(kvz_depth_threshold(in_place.data(), count, b.minimum, b.maximum, in_place.data(), count),
                KVZ_STATUS_OK);
      EXPECT_EQ(in_place, want);
    }
  }
}

TEST(DepthThreshold, MaximumZeroMeansNoUpperBound) {
  const Image input = {0, 299, 300, 301, 4000, 65535, 1, 300, 65534};
  Image out(input.size());
  ASSERT_EQ(kvz_depth_threshold(input.data(), input.size(), 300, 0, out.data(), out.size()), KVZ_STATUS_OK);
  // 299 and 1 fall below the minimum, 300 stays because the bound is inclusive, and nothing is cut
  // at the top.
  EXPECT_EQ(out, (Image{0, 0, 300, 301, 4000, 65535, 0, 300, 65534}));
}

Image spatial(const Image& in, uint32_t width, uint32_t height, uint16_t delta) {
  // The output starts as 0xBEEF so a skipped pixel shows up; EXPECT is used because gtest's ASSERT
  // macros need a function that returns void.
  Image out(in.size(), 0xBEEF);
  EXPECT_EQ(kvz_depth_spatial_filter(in.data(), width, height, delta, out.data(), out.size()), KVZ_STATUS_OK)
      << kvz_get_last_error();
  return out;
}

TEST(DepthSpatialFilter, KeepsTheUpperMedianOfCloseNeighbours) {
  // Centre 1000 with neighbours 990, 1010, 1020 (close) and 2000, 0 (not).
  const Image in = {990, 1010, 2000,   //
                    0,   1000, 1020,   //
                    0,   0,    0};
  // The centre is not its own candidate: three neighbours lie within 50, sorted as 990, 1010,
  // 1020, and the result is the entry at index count / 2.
  const Image out = spatial(in, 3, 3, 50);
  EXPECT_EQ(out[4], 1010) << "candidates 990, 1010, 1020: index 1";
  // Even count: 990 and 1010 around 1000 gives the upper one.
  const Image pair = {990, 0, 0, 0, 1000, 0, 0, 0, 1010};
  // Two candidates are enough to keep the pixel, and index 2 / 2 = 1 picks the larger.
  EXPECT_EQ(spatial(pair, 3, 3, 50)[4], 1010);
}

TEST(DepthSpatialFilter, RemovesIsolatedAndOutlyingPixels) {
  Image single(5 * 5, 0);
  single[12] = 1000;
  // With no nonzero neighbour the lone pixel is cleared, since zeros never count as candidates.
  EXPECT_EQ(spatial(single, 5, 5, 100), Image(25, 0));

  Image outlier(5 * 5, 3000);
  outlier[12] = 1000;  // every neighbour differs by more than delta
  EXPECT_EQ(spatial(outlier, 5, 5, 100)[12], 0);
  // A single close neighbour is still too few.
  outlier[13] = 1050;
  // One candidate gives 0, while two, as in the test above, keep the pixel.
  EXPECT_EQ(spatial(outlier, 5, 5, 100)[12], 0);
}

TEST(DepthSpatialFilter, CornerHasAtMostThreeCandidates) {
  // Corner 1000 with its three neighbours 1001, 1002, 1003; the rest of the
  // image is close too but out of reach.
  const Image in = {1000, 1001, 1010, 1001,  //
                    1002, 1003, 1010, 1010,  //
                    1010, 1010, 1010, 1010};
  // Only the 3 × 3 neighbourhood counts: the corner's neighbours 1001, 1002 and 1003 give 1002,
  // although the 1010s two columns away are also within 20.
  EXPECT_EQ(spatial(in, 4, 3, 20)[0], 1002);
}

TEST(DepthSpatialFilter, DeltaZeroCopiesTheInput) {
  const Image in = testing::random_depth(7 * 5, 3);
  // A delta of 0 returns the input unchanged rather than filtering it.
  EXPECT_EQ(spatial(in, 7, 5, 0), in);
}

// Sizes around the eight-pixel vector steps and the image's border, and
// deltas from the tightest to "everything is close".
using DepthSpatialFilterPaths = EachVectorPath;
TEST_P(DepthSpatialFilterPaths, MatchesTheSortBasedMedianOnRandomImages) {
  struct Size {
    uint32_t width, height;
  };
  uint32_t seed = 1;
  for (const Size s : {Size{1, 1}, Size{1, 17}, Size{17, 1}, Size{2, 2}, Size{3, 3}, Size{9, 3}, Size{10, 3},
                       Size{11, 4}, Size{17, 3}, Size{18, 5}, Size{25, 7}, Size{33, 4}, Size{64, 48}, Size{131, 9}}) {
    for (const uint16_t delta : {uint16_t{1}, uint16_t{8}, uint16_t{30}, uint16_t{150}, uint16_t{65535}}) {
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " delta " << delta);
      // The seed advances for each combination, so no two runs share an image.
      const Image in = testing::random_depth(uint64_t{s.width} * s.height, seed++);
      Image want(in.size());
      reference::spatial_filter(in.data(), s.width, s.height, delta, want.data());
      ASSERT_EQ(spatial(in, s.width, s.height, delta), want);
    }
  }
}

Image hole_fill(const Image& in, uint32_t width, uint32_t height, uint16_t delta) {
  Image out(in.size(), 0xBEEF);
  EXPECT_EQ(kvz_depth_hole_fill(in.data(), width, height, delta, out.data(), out.size()), KVZ_STATUS_OK)
      << kvz_get_last_error();
  return out;
}

TEST(DepthHoleFill, FillsFromAgreeingPairsOnly) {
  struct Case {
    const char* name;
    uint16_t left, right, above, below;
    uint16_t want;
  };
  for (const Case& c : {
           // With delta 20, a pair qualifies when both values are nonzero and at most 20 apart,
           // and it fills with its mean; here the horizontal pair gives 1005 and the vertical
           // 1006, while 1005 against 2005 fills nothing.
           Case{"both pairs agree", 1000, 1010, 1004, 1008, 1005},  // h 1005, v 1006 -> 1005
           Case{"pairs disagree", 1000, 1010, 2000, 2010, 0},
           Case{"only horizontal", 1000, 1010, 0, 1008, 1005},
           Case{"only vertical", 1000, 1100, 1004, 1008, 1006},
           Case{"neither", 0, 1010, 1004, 0, 0},
           Case{"pair exactly delta apart", 1000, 1020, 0, 0, 1010},
       }) {
    SCOPED_TRACE(c.name);
    // The hole sits at the centre with its four direct neighbours taken from the case; the corners
    // hold 7.
    const Image in = {7, c.above, 7,  //
                      c.left, 0, c.right,  //
                      7, c.below, 7};
    Image want = in;
    want[4] = c.want;
    EXPECT_EQ(hole_fill(in, 3, 3, 20), want);
  }
}

TEST(DepthHoleFill, LeavesBorderHolesAndFillsFromInputOnly) {
  // Two holes side by side: neither may use the other's filled value.
  const Image in = {0,    1000, 1000, 1000,  //
                    1000, 0,    0,    1000,  //
                    1000, 1000, 1000, 1000};
  // Holes 5 and 6 sit side by side, so each has the other as a zero horizontal neighbour; only
  // their vertical pairs of 1000, read from the input, can fill them.
  const Image out = hole_fill(in, 4, 3, 10);
  // Index 0 is a hole in the first row, which is border, so it stays 0.
  EXPECT_EQ(out[0], 0) << "first row untouched";
  EXPECT_EQ(out[5], 1000) << "vertical pair only";
  EXPECT_EQ(out[6], 1000);
  EXPECT_EQ(hole_fill(in, 4, 3, 0), in) << "delta 0 copies";
  // In a two-column image every pixel lies in a border column, so no hole is filled.
  EXPECT_EQ(hole_fill(in, 2, 6, 10), in) << "narrow images have no interior";
}

TEST(DepthHoleFill, MatchesTheReferenceOnRandomImages) {
  uint32_t seed = 100;
  for (const auto& [width, height] : {std::pair{3u, 3u}, std::pair{9u, 4u}, std::pair{10u, 3u}, std::pair{17u, 6u},
                                     std::pair{64u, 48u}, std::pair{133u, 7u}}) {
    for (const uint16_t delta : {uint16_t{1}, uint16_t{15}, uint16_t{200}, uint16_t{65535}}) {
      SCOPED_TRACE(::testing::Message() << width << "x" << height << " delta " << delta);
      const Image in = testing::random_depth(uint64_t{width} * height, seed++);
      Image want(in.size());
      reference::hole_fill(in.data(), width, height, delta, want.data());
      ASSERT_EQ(hole_fill(in, width, height, delta), want);
    }
  }
}

// Each suite runs once per path and is named by path_name; the AVX2 run skips itself on CPUs
// without it.
INSTANTIATE_TEST_SUITE_P(, DepthThresholdPaths, ::testing::Values(VectorPath::kSse2, VectorPath::kAvx2), path_name);
INSTANTIATE_TEST_SUITE_P(, DepthSpatialFilterPaths, ::testing::Values(VectorPath::kSse2, VectorPath::kAvx2),
                         path_name);

}  // namespace
}  // namespace kvz
