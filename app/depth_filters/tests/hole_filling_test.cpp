// Hole filling on small images whose answers can be worked out by hand.

#include <gtest/gtest.h>

#include "app/depth_filters/hole_filling.h"

namespace depth {
namespace {

using Image = std::vector<std::uint16_t>;

Image filled(Image image, std::uint32_t width, std::uint32_t height, std::uint16_t rounds, std::uint16_t delta) {
  Image work;
  fill_holes(image, work, width, height, rounds, delta);
  return image;
}

TEST(HoleFilling, OnePixelHoleTakesTheUpperMedianOfItsNeighbours) {
  const Image hole{1000, 1001, 1002,  //
                   1003, 0,    1004,  //
                   1005, 1006, 1007};
  EXPECT_EQ(filled(hole, 3, 3, 1, 7)[4], 1004);  // sorted[8 / 2]
  EXPECT_EQ(filled(hole, 3, 3, 1, 6)[4], 0);     // spread 7 exceeds the delta

  const Image two{0, 0, 0,     //
                  1000, 0, 0,  //
                  0, 0, 1004};
  EXPECT_EQ(filled(two, 3, 3, 1, 10)[4], 1004);  // even count: the upper middle value
  const Image one{0, 0, 0,     //
                  1000, 0, 0,  //
                  0, 0, 65535};
  EXPECT_EQ(filled(one, 3, 3, 1, 10)[4], 0);  // one valid neighbour is not enough
}

TEST(HoleFilling, ABiggerHoleClosesFromItsBorderOneRoundAtATime) {
  Image image(25, 2000);
  for (std::uint32_t y = 1; y <= 3; ++y) {
    for (std::uint32_t x = 1; x <= 3; ++x) image[y * 5 + x] = 0;
  }
  const Image one_round = filled(image, 5, 5, 1, 10);
  for (std::uint32_t y = 1; y <= 3; ++y) {
    for (std::uint32_t x = 1; x <= 3; ++x) {
      EXPECT_EQ(one_round[y * 5 + x], x == 2 && y == 2 ? 0 : 2000) << x << "," << y;
    }
  }
  EXPECT_EQ(filled(image, 5, 5, 2, 10), Image(25, 2000));
  EXPECT_EQ(filled(image, 5, 5, 9, 10), Image(25, 2000));  // stops once nothing changes
}

TEST(HoleFilling, LeavesAnImageThatIsNotItsGeometry) {
  const Image image{1000, 0, 1000};
  EXPECT_EQ(filled(image, 2, 2, 1, 10), image);
}

}  // namespace
}  // namespace depth
