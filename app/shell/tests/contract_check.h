#pragma once
// Checks command replies against the page's contract with the independent
// validator tests/readers/check-contract.mjs (Ajv).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/invocation.h"
#include "base/json.h"
#include "tests/support/node_reader.h"
#include "tests/support/source_path.h"

namespace shell::testing_contract {

struct ContractCase {
  std::string command;
  CommandReply reply;
  // For station_command: the station command's name, whose ok result is also
  // checked when the contract lists one for it.
  std::string station_command = {};
};

// The validator's exit status and its one-line report.
struct ContractReport {
  int status = -1;
  std::string out;
};

inline ContractReport check_contract(const std::vector<ContractCase>& cases) {
  base::json::Value list = base::json::Value::array();
  for (const ContractCase& c : cases) {
    base::json::Value entry;
    entry["command"] = c.command;
    if (!c.station_command.empty()) entry["name"] = c.station_command;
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
  const lq::testing::ReaderRun run = lq::testing::run_node_reader(
      "check-contract.mjs", {lq::testing::source_path("ui/contract/commands.json"), file.string()});
  std::filesystem::remove(file);
  return ContractReport{.status = run.status, .out = run.output};
}

inline void expect_replies_follow_contract(const std::vector<ContractCase>& cases) {
  const ContractReport report = check_contract(cases);
  EXPECT_EQ(report.status, 0) << report.out;
  EXPECT_NE(report.out.find(R"("checked":)" + std::to_string(cases.size()) + ","), std::string::npos) << report.out;
}

}  // namespace shell::testing_contract
