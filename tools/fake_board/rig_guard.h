#pragma once
// Every test that runs ssh, ip or nmcli, or touches interfaces, runs under
// rig_launcher.sh in namespaces of its own. The guard checks that it really
// does before a rig starts anything.

#include <expected>
#include <string>
#include <string_view>

namespace fake_board {

// Fails unless `recorded` (the launcher's LQ_RIG_OUTER_NETNS) names a network
// namespace and this process is in another one.
std::expected<void, std::string> check_rig_namespace(std::string_view recorded);

enum class RigVerdict { run, skip, fail };
struct RigDecision {
  RigVerdict verdict = RigVerdict::run;
  std::string reason;
};
// Reads the launcher's environment: run, skip (no root, no unshare) or fail
// (LQ_REQUIRE_PRIVILEGED_RIGS=1, or a guard violation).
RigDecision decide_rig();

}  // namespace fake_board

// In a gtest body or SetUp: skips or fails the test unless the rig may run.
#define LQ_REQUIRE_RIG()                                                     \
  do {                                                                       \
    const auto lq_rig_ = ::fake_board::decide_rig();                         \
    if (lq_rig_.verdict == ::fake_board::RigVerdict::skip) GTEST_SKIP() << lq_rig_.reason; \
    if (lq_rig_.verdict == ::fake_board::RigVerdict::fail) FAIL() << lq_rig_.reason;       \
  } while (false)
