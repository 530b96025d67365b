// The golden byte vectors made by golden/make_golden.py, and a hex helper.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "tests/support/source_path.h"

namespace kvz::sim::testing {

// Reads whitespace-separated name and hex pairs until input ends. A missing file yields an empty
// map, and a repeated name keeps its last value.
inline std::map<std::string, std::string> golden_vectors() {
  std::map<std::string, std::string> vectors;
  std::ifstream in(lq::testing::source_path("sdk/sim/tests/golden/golden.txt"));
  std::string name, hex;
  while (in >> name >> hex) vectors[name] = hex;
  return vectors;
}

// Two lowercase hex digits per byte, so {0x0a, 0xff} becomes "0aff", the form used in golden.txt.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace kvz::sim::testing
