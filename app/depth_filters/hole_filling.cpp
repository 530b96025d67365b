/*
 * Fills invalid depth pixels, 0 or 65535, from their valid neighbours over repeated rounds. Each
 * round copies the image into work, reads neighbours only from the round's starting image, writes
 * fills into work and then swaps the buffers; a round with no fill ends the loop. Rows are scanned
 * in 16-value blocks, so a block with no hole is skipped after a single test.
 */
#include "app/depth_filters/hole_filling.h"

#include <algorithm>
#include <utility>

namespace depth {
namespace {

constexpr std::uint32_t kBlock = 16;

bool is_invalid(std::uint16_t value) { return value == 0 || value == 65535; }

bool any_invalid(const std::uint16_t* block) {
  // 0 and 65535 are the two values that wrap to 0 and 1 when raised by one.
  unsigned found = 0;
  // OR-ing every lane with no early exit keeps the loop free of branches.
  for (std::uint32_t k = 0; k < kBlock; ++k) found |= static_cast<std::uint16_t>(block[k] + 1) <= 1;
  return found != 0;
}

// The valid neighbours of (x, y), rows above to below, left to right.
unsigned gather(const std::uint16_t* image, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                std::uint32_t y, std::uint16_t (&out)[8]) {
  unsigned count = 0;
  // The 3 × 3 window is clipped at the edges, so a corner has at most 3 neighbours and an edge
  // pixel at most 5.
  const std::uint32_t y0 = y == 0 ? 0 : y - 1;
  const std::uint32_t y1 = y + 1 == height ? y : y + 1;
  const std::uint32_t x0 = x == 0 ? 0 : x - 1;
  const std::uint32_t x1 = x + 1 == width ? x : x + 1;
  for (std::uint32_t ny = y0; ny <= y1; ++ny) {
    const std::uint16_t* row = image + std::uint64_t{ny} * width;
    for (std::uint32_t nx = x0; nx <= x1; ++nx) {
      if (nx == x && ny == y) continue;
      if (!is_invalid(row[nx])) out[count++] = row[nx];
    }
  }
  return count;
}

// Insertion sort over at most eight values.
void sort_small(std::uint16_t* values, unsigned count) {
  for (unsigned i = 1; i < count; ++i) {
    const std::uint16_t value = values[i];
    unsigned j = i;
    for (; j > 0 && values[j - 1] > value; --j) values[j] = values[j - 1];
    values[j] = value;
  }
}

}  // namespace

void fill_holes(std::vector<std::uint16_t>& image, std::vector<std::uint16_t>& work, std::uint32_t width,
                std::uint32_t height, std::uint16_t rounds, std::uint16_t delta_mm) {
  // work is sized before the geometry check, so it always matches image.
  work.resize(image.size());
  if (image.size() != std::uint64_t{width} * height) return;
  for (std::uint16_t round = 0; round < rounds; ++round) {
    // Pixels not filled this round reach work unchanged.
    std::copy(image.begin(), image.end(), work.begin());
    bool changed = false;
    const std::uint16_t* source = image.data();
    const auto fill = [&](std::uint32_t x, std::uint32_t y, std::uint64_t at) {
      std::uint16_t values[8];
      const unsigned count = gather(source, width, height, x, y, values);
      // For example, with delta 20, neighbours 1000, 1004, 1010 give 1004, and 1000, 1002, 1006,
      // 1008 give 1006.
      if (count < 2) return;
      sort_small(values, count);
      if (values[count - 1] - values[0] > delta_mm) return;
      work[at] = values[count / 2];
      changed = true;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint64_t row = std::uint64_t{y} * width;
      std::uint32_t x = 0;
      // Most blocks hold no hole: one vectorisable test skips them whole.
      for (; x + kBlock <= width; x += kBlock) {
        if (!any_invalid(source + row + x)) continue;
        for (std::uint32_t k = x; k < x + kBlock; ++k) {
          if (is_invalid(source[row + k])) fill(k, y, row + k);
        }
      }
      for (; x < width; ++x) {
        if (is_invalid(source[row + x])) fill(x, y, row + x);
      }
    }
    // On an unchanged round image already holds the result. After a swap, the next round's copy
    // overwrites the old values left in work.
    if (!changed) return;
    std::swap(image, work);
  }
}

}  // namespace depth
