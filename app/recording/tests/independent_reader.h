#pragma once
// Runs tests/readers/check-mcap.mjs (the npm @mcap/core readers and
// @bufbuild/protobuf) on a file we wrote and answers its JSON report.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "tests/support/source_path.h"

namespace recording::test_support {

inline base::json::Value read_with_independent_reader(const std::filesystem::path& file) {
  const std::string command =
      "node '" + lq::testing::source_path("tests/readers/check-mcap.mjs") + "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << "the reader refused " << file;
  auto report = base::json::parse_strict(out);
  EXPECT_TRUE(report.has_value()) << out.substr(0, 400);
  return report.value_or(base::json::Value{});
}

}  // namespace recording::test_support
