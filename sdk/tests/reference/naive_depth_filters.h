// Plain, obviously-correct versions of the depth filters, written from their
// definitions: the tests compare the library against them and the benchmark
// measures the spatial filter against the sort-based one.
#pragma once

#include <algorithm>
#include <utility>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace kvz::reference {

inline void spatial_filter(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta,
                           uint16_t* output) {
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const uint16_t centre = input[y * width + x];
      std::array<uint16_t, 8> candidates{};
      size_t count = 0;
      for (int64_t ny = y - 1; ny <= y + 1; ++ny) {
        for (int64_t nx = x - 1; nx <= x + 1; ++nx) {
          if ((nx == x && ny == y) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const uint16_t n = input[ny * width + nx];
          if (n != 0 && std::abs(int{n} - int{centre}) <= delta) candidates[count++] = n;
        }
      }
      // Insertion sort: the textbook way to order a handful of values.
      for (size_t i = 1; i < count; ++i) {
        for (size_t j = i; j > 0 && candidates[j - 1] > candidates[j]; --j) std::swap(candidates[j - 1], candidates[j]);
      }
      output[y * width + x] = centre == 0 || count < 2 ? 0 : candidates[count / 2];
    }
  }
}

inline void hole_fill(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta, uint16_t* output) {
  std::copy(input, input + uint64_t{width} * height, output);
  if (delta == 0 || width <= 2 || height <= 2) return;
  for (uint64_t y = 1; y + 1 < height; ++y) {
    for (uint64_t x = 1; x + 1 < width; ++x) {
      const uint64_t i = y * width + x;
      if (input[i] != 0) continue;
      const int l = input[i - 1], r = input[i + 1], a = input[i - width], b = input[i + width];
      const bool h_ok = l != 0 && r != 0 && std::abs(l - r) <= delta;
      const bool v_ok = a != 0 && b != 0 && std::abs(a - b) <= delta;
      const int h = (l + r) / 2, v = (a + b) / 2;
      int value = 0;
      if (h_ok && v_ok) value = std::abs(h - v) <= delta ? (h + v) / 2 : 0;
      else if (h_ok) value = h;
      else if (v_ok) value = v;
      output[i] = static_cast<uint16_t>(value);
    }
  }
}

}  // namespace kvz::reference
