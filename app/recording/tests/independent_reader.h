#pragma once
// Runs tests/readers/check-mcap.mjs (the npm @mcap/core readers and
// @bufbuild/protobuf) on a file we wrote and answers its JSON report.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "tests/support/node_reader.h"

namespace recording::test_support {

inline base::json::Value read_with_independent_reader(const std::filesystem::path& file) {
  const lq::testing::ReaderRun run = lq::testing::run_node_reader("check-mcap.mjs", {file.string()});
  EXPECT_EQ(run.status, 0) << "the reader refused " << file;
  auto report = base::json::parse_strict(run.output);
  EXPECT_TRUE(report.has_value()) << run.output.substr(0, 400);
  return report.value_or(base::json::Value{});
}

}  // namespace recording::test_support
