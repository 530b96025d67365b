#pragma once
// After the swap: did the board's depth application come back under its
// unit with new process ids? Also the host-side steps around the restart
// (re-establishing the host's address, counting the host's video nodes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/deploy_plan.h"
#include "app/station/deploy/deploy_transport.h"

namespace station::deploy {

// One shell line printing APP_RUNNING when the app runs with a pid set other
// than `old_pids` (white space removed) and the unit is active.
std::string confirm_command(std::string_view unit, std::string_view old_pids);

// The pid query's stdout trimmed, or empty when it failed.
std::string old_pid_set(const RemoteShell& shell, std::string_view target);

struct Confirmation {
  bool confirmed = false;
  std::string reason;  // empty when confirmed
};

Confirmation evaluate_confirmation(const DeployConfig& config, const DeployTransport& services, const DeployPlan& plan,
                                   std::string_view old_pids);

// Rediscovers the board until it answers or the re-address wait ends; on
// failure appends the report line (and the failure's detail).
void readdress_after_reload(const DeployConfig& config, const DeployTransport& services, std::string_view board_host,
                            std::vector<std::string>& report);

// Lists up to six times, 1 s apart, until a node shows up.
std::uint64_t count_host_uvc_nodes(const VideoNodeLister& lister, const DeployClock& clock);

}  // namespace station::deploy
