/*
 * Decides whether a privileged rig may run. decide_rig reads the launcher's environment: a
 * non-empty skip reason becomes a skip, or a fail when LQ_REQUIRE_PRIVILEGED_RIGS is "1".
 * Otherwise it fails unless check_rig_namespace finds this process's network namespace link
 * differs from the one the launcher recorded.
 */
#include "tools/fake_board/rig_guard.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace fake_board {

std::expected<void, std::string> check_rig_namespace(std::string_view recorded) {
  // An unset LQ_RIG_OUTER_NETNS reaches here as empty, so a process not started by the launcher
  // fails rather than runs.
  if (recorded.empty() || !recorded.starts_with("net:["))
    return std::unexpected(std::string("not under the rig launcher: no recorded network namespace"));
  std::array<char, 128> link{};
  // readlink writes no terminator, so one byte stays spare and n bounds the comparison.
  const ssize_t n = ::readlink("/proc/self/ns/net", link.data(), link.size() - 1);
  if (n <= 0) return std::unexpected(std::string("cannot read /proc/self/ns/net"));
  // Compare with the recorded value, not /proc/1: in the launcher's PID
  // namespace process 1 is the test itself.
  if (std::string_view(link.data(), static_cast<std::size_t>(n)) == recorded)
    return std::unexpected("refusing to start a rig in the host's network namespace (" + std::string(recorded) + ")");
  return {};
}

RigDecision decide_rig() {
  const char* require = std::getenv("LQ_REQUIRE_PRIVILEGED_RIGS");
  const bool required = require && std::string_view(require) == "1";
  if (const char* why = std::getenv("LQ_RIG_SKIP_REASON"); why && *why)
    return {required ? RigVerdict::fail : RigVerdict::skip, why};
  const char* recorded = std::getenv("LQ_RIG_OUTER_NETNS");
  if (auto ok = check_rig_namespace(recorded ? recorded : ""); !ok) return {RigVerdict::fail, ok.error()};
  return {};
}

}  // namespace fake_board
