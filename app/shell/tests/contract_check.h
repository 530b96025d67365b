#pragma once
// Checks command replies against the page's contract with the independent
// validator tests/readers/check-contract.mjs (Ajv). The test target defines
// LQ_READERS_DIR and LQ_CONTRACT_FILE.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/invocation.h"
#include "base/json.h"

namespace shell::testing_contract {

struct ContractCase {
  std::string command;
  CommandReply reply;
};

inline void expect_replies_follow_contract(const std::vector<ContractCase>& cases) {
  base::json::Value list = base::json::Value::array();
  for (const ContractCase& c : cases) {
    base::json::Value entry;
    entry["command"] = c.command;
    if (const auto* json = std::get_if<JsonReply>(&c.reply)) {
      entry["failed"] = false;
      entry["value"] = base::json::parse_strict(json->json).value();
    } else if (const auto* reject = std::get_if<RejectReply>(&c.reply)) {
      entry["failed"] = true;
      entry["value"] = base::json::parse_strict(reject->json).value();
    } else {
      ADD_FAILURE() << c.command << ": byte replies have no JSON contract";
      continue;
    }
    list.push_back(std::move(entry));
  }
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("lq-contract-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << base::json::dump_compact(list);
  const std::string command = std::string("node '") + LQ_READERS_DIR + "/check-contract.mjs' '" + LQ_CONTRACT_FILE +
                              "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("checked":)" + std::to_string(list.size()) + ","), std::string::npos) << out;
}

}  // namespace shell::testing_contract
