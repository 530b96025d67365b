/*
 * Checks crc32 against crc32_reference on seeded random bytes: the standard check value, every
 * length below 300 at four start offsets with a zero and a nonzero start value, three long
 * prefixes, and a running CRC over pieces of changing size.
 */
#include "app/recording/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace recording {
namespace {

TEST(Crc32, MatchesZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(7);
  std::vector<std::byte> data(70'000);
  for (auto& b : data) b = static_cast<std::byte>(rng());
  const auto all = std::span<const std::byte>(data);
  // Known value: CRC-32 of "123456789".
  const char check[] = "123456789";
  EXPECT_EQ(crc32(0, std::as_bytes(std::span(check, 9))), 0xCBF43926u);
  for (std::size_t length = 0; length < 300; ++length) {
    for (std::size_t offset : {0, 1, 3, 15}) {
      const auto piece = all.subspan(offset, length);
      ASSERT_EQ(crc32(0, piece), crc32_reference(0, piece)) << length << "@" << offset;
      ASSERT_EQ(crc32(0x12345678, piece), crc32_reference(0x12345678, piece)) << length << "@" << offset;
    }
  }
  for (std::size_t length : {4096u, 65'536u, 69'999u}) {
    EXPECT_EQ(crc32(0, all.first(length)), crc32_reference(0, all.first(length))) << length;
  }
  // Running CRCs over uneven pieces give the CRC of the whole.
  std::uint32_t running = 0;
  // Piece sizes follow step × 3 mod 9973 + 1, giving 1, 4, 13, 40, 121 and so on, clipped at the
  // end of the data.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 9973 + 1) {
    running = crc32(running, all.subspan(at, std::min(step, data.size() - at)));
  }
  EXPECT_EQ(running, crc32_reference(0, all));
}

}  // namespace
}  // namespace recording
