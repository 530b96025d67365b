// The temporal filter: smoothing of small changes, holding lost pixels, and
// its configuration and buffer checks.
#include <cmath>
#include <vector>

#include "sdk/tests/kvz_test_support.h"

namespace kvz {
namespace {

using testing::expect_all_refused;
using testing::fails_with;
using Image = std::vector<uint16_t>;

// The values are listed in the record's field order: size, ABI version, width, height, alpha,
// delta, hold.
kvz_temporal_filter_config config(uint32_t width, uint32_t height, float alpha, uint16_t delta, uint16_t hold) {
  return {sizeof(kvz_temporal_filter_config), KVZ_ABI_VERSION, width, height, alpha, delta, hold};
}

class TemporalFilter : public ::testing::Test {
 protected:
  // The old filter is destroyed and the pointer nulled first, so a failed create leaves nothing
  // dangling for the destructor.
  void make(const kvz_temporal_filter_config& c) {
    kvz_temporal_filter_destroy(filter_);
    filter_ = nullptr;
    ASSERT_EQ(kvz_temporal_filter_create(&c, &filter_), KVZ_STATUS_OK) << kvz_get_last_error();
  }
  // The output is pre-filled with 0xBEEF, so any element the filter fails to write shows up as a
  // mismatch.
  Image apply(const Image& in) {
    Image out(in.size(), 0xBEEF);
    EXPECT_EQ(kvz_temporal_filter_apply(filter_, in.data(), in.size(), out.data(), out.size()), KVZ_STATUS_OK)
        << kvz_get_last_error();
    return out;
  }
  ~TemporalFilter() override { kvz_temporal_filter_destroy(filter_); }

  kvz_temporal_filter* filter_ = nullptr;
};

TEST_F(TemporalFilter, FirstCallPassesThroughThenSmallChangesAreBlended) {
  make(config(4, 1, 0.25f, 100, 0));
  EXPECT_EQ(apply({1000, 0, 2000, 65535}), (Image{1000, 0, 2000, 65535}));
  // 1000 -> 1040: 0.75 * 1000 + 0.25 * 1040 = 1010. 0 -> 500: no history
  // value. 2000 -> 2200: beyond delta, taken as is. 65535 -> 65500: 65526.25.
  EXPECT_EQ(apply({1040, 500, 2200, 65500}), (Image{1010, 500, 2200, 65526}));
  // The history holds the blended output: 1010 -> 1012 gives 1010.5 -> 1011.
  EXPECT_EQ(apply({1012, 500, 2200, 65500}), (Image{1011, 500, 2200, 65520}));
}

// With alpha 1, changes of 50 and 99 stay within delta 100 and come out as the new values. With
// alpha 0, 1050 keeps the old 1000, but a change of 101 is beyond delta and passes through.
TEST_F(TemporalFilter, AlphaOneTakesNewValuesAndAlphaZeroKeepsOld) {
  make(config(2, 1, 1.0f, 100, 0));
  apply({1000, 2000});
  EXPECT_EQ(apply({1050, 2099}), (Image{1050, 2099}));
  make(config(2, 1, 0.0f, 100, 0));
  apply({1000, 2000});
  EXPECT_EQ(apply({1050, 2101}), (Image{1000, 2101})) << "beyond delta is never smoothed";
}

// With hold 2, a zero input repeats the last output for two frames and then gives 0.
TEST_F(TemporalFilter, LostPixelIsHeldForHoldFramesThenDropped) {
  make(config(1, 1, 0.5f, 10, 2));
  EXPECT_EQ(apply({1000}), Image{1000});
  EXPECT_EQ(apply({0}), Image{1000});
  EXPECT_EQ(apply({0}), Image{1000});
  EXPECT_EQ(apply({0}), Image{0});
  EXPECT_EQ(apply({0}), Image{0});
  // A measurement resets the hold: after it, two more frames are held.
  EXPECT_EQ(apply({1200}), Image{1200});
  EXPECT_EQ(apply({0}), Image{1200});
  // The held 1200 stays in the history through the zero frame: 0.5 * 1200 + 0.5 * 1204 = 1202.
  EXPECT_EQ(apply({1204}), Image{1202});
  EXPECT_EQ(apply({0}), Image{1202});
  EXPECT_EQ(apply({0}), Image{1202});
  EXPECT_EQ(apply({0}), Image{0});
}

// Reset clears both the history and the held values. Passing the same buffer as input and output
// is allowed.
TEST_F(TemporalFilter, ResetForgetsTheHistoryAndInPlaceWorks) {
  make(config(3, 1, 0.5f, 100, 5));
  apply({1000, 1000, 1000});
  kvz_temporal_filter_reset(filter_);
  Image frame = {1050, 0, 1000};
  ASSERT_EQ(kvz_temporal_filter_apply(filter_, frame.data(), 3, frame.data(), 3), KVZ_STATUS_OK);
  EXPECT_EQ(frame, (Image{1050, 0, 1000})) << "no history after reset";
  frame = {1060, 0, 0};
  ASSERT_EQ(kvz_temporal_filter_apply(filter_, frame.data(), 3, frame.data(), 3), KVZ_STATUS_OK);
  // Pixel 0 blends (1050 + 1060) / 2 = 1055. Pixel 1 had 0 since reset, so there is nothing to
  // hold. Pixel 2 holds 1000 because hold is 5.
  EXPECT_EQ(frame, (Image{1055, 0, 1000}));
}

TEST_F(TemporalFilter, RefusesBadConfigurationsWithoutTouchingOut) {
  const char* text = "invalid temporal filter configuration";
  auto create = [](kvz_temporal_filter_config c) {
    // The sentinel is only compared, never dereferenced, so any change to it shows a write on
    // failure.
    auto* sentinel = reinterpret_cast<kvz_temporal_filter*>(0x1);
    kvz_temporal_filter* out = sentinel;
    const kvz_status status = kvz_temporal_filter_create(&c, &out);
    EXPECT_EQ(out, sentinel) << "out untouched on failure";
    return status;
  };
  // Each case starts from a valid 4x4 configuration and changes exactly one field.
  auto with = [](auto change) {
    kvz_temporal_filter_config c = config(4, 4, 0.5f, 10, 1);
    change(c);
    return c;
  };
  kvz_temporal_filter* out = nullptr;
  const kvz_temporal_filter_config good = config(4, 4, 0.5f, 10, 1);
  expect_all_refused({
      {"null config", [&] { return kvz_temporal_filter_create(nullptr, &out); }, 1, text},
      {"null out", [&] { return kvz_temporal_filter_create(&good, nullptr); }, 1, text},
      {"short record", [&] { return create(with([](auto& c) { c.struct_size = 23; })); }, 1, text},
      {"version 2", [&] { return create(with([](auto& c) { c.abi_version = 2; })); }, 1, text},
      {"no width", [&] { return create(with([](auto& c) { c.width = 0; })); }, 1, text},
      {"no height", [&] { return create(with([](auto& c) { c.height = 0; })); }, 1, text},
      {"alpha below 0", [&] { return create(with([](auto& c) { c.alpha = -0.01f; })); }, 1, text},
      {"alpha above 1", [&] { return create(with([](auto& c) { c.alpha = 1.01f; })); }, 1, text},
      {"alpha NaN", [&] { return create(with([](auto& c) { c.alpha = std::nanf(""); })); }, 1, text},
  });
  // The null-config and null-out cases did not write to `out` either.
  EXPECT_EQ(out, nullptr);
}

// The 4x2 filter takes exactly 8 elements in and 8 out. Any other count, or a null handle or
// buffer, gets the geometry text. Partly overlapping buffers get the overlap text, while the
// identical buffers of the in-place case are accepted.
TEST_F(TemporalFilter, RefusesBuffersOfAnotherGeometryAndPartialOverlap) {
  make(config(4, 2, 0.5f, 10, 1));
  Image in(8, 1000), out(8);
  Image wide(12, 1000);
  const char* geometry = "temporal filter buffers do not match its configured geometry";
  const char* overlap = "temporal filter does not support partial input/output overlap";
  expect_all_refused({
      {"null filter", [&] { return kvz_temporal_filter_apply(nullptr, in.data(), 8, out.data(), 8); }, 1, geometry},
      {"null input", [&] { return kvz_temporal_filter_apply(filter_, nullptr, 8, out.data(), 8); }, 1, geometry},
      {"null output", [&] { return kvz_temporal_filter_apply(filter_, in.data(), 8, nullptr, 8); }, 1, geometry},
      {"other count", [&] { return kvz_temporal_filter_apply(filter_, in.data(), 7, out.data(), 8); }, 1, geometry},
      {"short output", [&] { return kvz_temporal_filter_apply(filter_, in.data(), 8, out.data(), 7); }, 1, geometry},
      {"shifted output", [&] { return kvz_temporal_filter_apply(filter_, wide.data(), 8, wide.data() + 2, 8); }, 1,
       overlap},
      {"shifted input", [&] { return kvz_temporal_filter_apply(filter_, wide.data() + 4, 8, wide.data(), 8); }, 1,
       overlap},
  });
  // Neither overlapping call wrote anything into `wide`.
  EXPECT_EQ(wide, Image(12, 1000));
}

}  // namespace
}  // namespace kvz
