#pragma once
// Reads a PLY file we wrote with three.js's PLYLoader (run by node from
// tests/readers/check-ply.mjs) and answers the positions it found, so the
// file is checked by a reader that shares no code with our writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/point_cloud/depth_to_points.h"
#include "tests/support/node_reader.h"

namespace live::testing_ply {

struct ThreeReading {
  std::string report;         // the reader's JSON line
  std::vector<Point> points;  // the positions as it read them
};

inline ThreeReading read_with_three(const std::filesystem::path& ply) {
  const std::filesystem::path out = ply.string() + ".three-" + std::to_string(::getpid());
  ThreeReading reading;
  const lq::testing::ReaderRun run = lq::testing::run_node_reader("check-ply.mjs", {ply.string(), out.string()});
  reading.report = run.output;
  EXPECT_EQ(run.status, 0) << "three.js refused " << ply << ": " << reading.report;
  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(out);
  EXPECT_EQ(bytes.size() % sizeof(Point), 0u);
  reading.points.resize(bytes.size() / sizeof(Point));
  if (!bytes.empty()) std::memcpy(reading.points.data(), bytes.data(), reading.points.size() * sizeof(Point));
  return reading;
}

// Points equal as 32-bit floats, bit for bit (no NaN reaches a PLY file).
inline void expect_same_points(const std::vector<Point>& read, const std::vector<Point>& written) {
  ASSERT_EQ(read.size(), written.size());
  EXPECT_EQ(std::memcmp(read.data(), written.data(), read.size() * sizeof(Point)), 0);
}

}  // namespace live::testing_ply
