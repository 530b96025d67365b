// Hole filling on small images whose answers can be worked out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/depth_filters/hole_filling.h"

namespace depth {
namespace {

using Image = std::vector<std::uint16_t>;

// Takes the image by value, fills it in place with a separate work buffer, and returns the filled
// copy.
Image filled(Image image, std::uint32_t width, std::uint32_t height, std::uint16_t rounds, std::uint16_t delta) {
  Image work;
  fill_holes(image, work, width, height, rounds, delta);
  return image;
}

TEST(HoleFilling, OnePixelHoleTakesTheUpperMedianOfItsNeighbours) {
  const Image hole{1000, 1001, 1002,  //
                   1003, 0,    1004,  //
                   1005, 1006, 1007};
  // The eight neighbours are 1000 to 1007, and sorted[4] is 1004. Their spread 1007 − 1000 = 7
  // passes with delta 7 and fails with 6.
  EXPECT_EQ(filled(hole, 3, 3, 1, 7)[4], 1004);  // sorted[8 / 2]
  EXPECT_EQ(filled(hole, 3, 3, 1, 6)[4], 0);     // spread 7 exceeds the delta

  const Image two{0, 0, 0,     //
                  1000, 0, 0,  //
                  0, 0, 1004};
  // Two valid neighbours, 1000 and 1004; sorted[2 / 2] is the upper one.
  EXPECT_EQ(filled(two, 3, 3, 1, 10)[4], 1004);  // even count: the upper middle value
  const Image one{0, 0, 0,     //
                  1000, 0, 0,  //
                  0, 0, 65535};
  // 65535 counts as invalid, so only 1000 is left.
  EXPECT_EQ(filled(one, 3, 3, 1, 10)[4], 0);  // one valid neighbour is not enough
}

TEST(HoleFilling, ABiggerHoleClosesFromItsBorderOneRoundAtATime) {
  Image image(25, 2000);
  for (std::uint32_t y = 1; y <= 3; ++y) {
    for (std::uint32_t x = 1; x <= 3; ++x) image[y * 5 + x] = 0;
  }
  // After one round, the eight border pixels of the hole have filled, each from at least two valid
  // neighbours. The centre's neighbours were all holes at the start of the round.
  const Image one_round = filled(image, 5, 5, 1, 10);
  for (std::uint32_t y = 1; y <= 3; ++y) {
    for (std::uint32_t x = 1; x <= 3; ++x) {
      EXPECT_EQ(one_round[y * 5 + x], x == 2 && y == 2 ? 0 : 2000) << x << "," << y;
    }
  }
  // The second round fills the centre from the border pixels filled in the first.
  EXPECT_EQ(filled(image, 5, 5, 2, 10), Image(25, 2000));
  EXPECT_EQ(filled(image, 5, 5, 9, 10), Image(25, 2000));  // stops once nothing changes
}

// The rule word for word, one pixel at a time, for images too big to work
// out by hand.
Image reference(Image image, std::uint32_t width, std::uint32_t height, int rounds, int delta) {
  const auto invalid = [](std::uint16_t v) { return v == 0 || v == 65535; };
  for (int round = 0; round < rounds; ++round) {
    // Each round reads only the image as it was before the round, so pixels filled in a round do
    // not feed each other until the next one.
    Image next = image;
    bool changed = false;
    for (int y = 0; y < static_cast<int>(height); ++y) {
      for (int x = 0; x < static_cast<int>(width); ++x) {
        if (!invalid(image[y * width + x])) continue;
        std::vector<std::uint16_t> values;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx;
            const int ny = y + dy;
            if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= static_cast<int>(width) ||
                ny >= static_cast<int>(height)) {
              continue;
            }
            if (!invalid(image[ny * width + nx])) values.push_back(image[ny * width + nx]);
          }
        }
        // A pixel needs two or more valid neighbours.
        if (values.size() < 2) continue;
        std::sort(values.begin(), values.end());
        // The delta bounds the spread, largest minus smallest.
        if (values.back() - values.front() > delta) continue;
        // With an even count this is the upper of the two middle values.
        next[y * width + x] = values[values.size() / 2];
        changed = true;
      }
    }
    // Stops early once a round fills nothing.
    if (!changed) break;
    image = next;
  }
  return image;
}

TEST(HoleFilling, WideImagesMatchThePixelByPixelRule) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> depth(990, 1030);
  std::uniform_int_distribution<int> percent(0, 99);
  // The sizes include a single column (1 × 7) and rows of varying width.
  for (const auto& [width, height] : {std::pair{37u, 11u}, std::pair{64u, 9u}, std::pair{16u, 16u}, std::pair{1u, 7u}}) {
    Image image(std::size_t{width} * height);
    for (auto& value : image) {
      const int roll = percent(random);
      // About 20 % zeros, 5 % 65535 and the rest 990..1030, so a neighbourhood's spread can fall
      // on either side of the delta 25.
      value = roll < 20 ? 0 : roll < 25 ? 65535 : static_cast<std::uint16_t>(depth(random));
    }
    for (const int rounds : {1, 3}) {
      EXPECT_EQ(filled(image, width, height, static_cast<std::uint16_t>(rounds), 25),
                reference(image, width, height, rounds, 25))
          << width << "x" << height << ", " << rounds << " rounds";
    }
  }
}

TEST(HoleFilling, LeavesAnImageThatIsNotItsGeometry) {
  const Image image{1000, 0, 1000};
  // Three values cannot be a 2 × 2 image, and the image comes back unchanged.
  EXPECT_EQ(filled(image, 2, 2, 1, 10), image);
}

}  // namespace
}  // namespace depth
