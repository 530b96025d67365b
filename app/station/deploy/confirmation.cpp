/*
 * Checks that the board's app came back after a reload. confirm_command builds one remote shell
 * line that compares the current pid set and unit state with the pid set old_pid_set took before
 * the reload. evaluate_confirmation reruns that line until APP_RUNNING appears or the wait ends,
 * and diagnose then queries both again to explain the failure. readdress_after_reload and
 * count_host_uvc_nodes poll host-side state, and every wait here goes through the injected
 * DeployClock's now and sleep.
 */
#include "app/station/deploy/confirmation.h"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "app/station/deploy/discovery.h"
#include "app/station/deploy/remote_shell.h"

namespace station::deploy {
namespace {

constexpr double kQuerySeconds = 15;
constexpr int kUnitNotActiveStatus = 3;

// Length of the Unicode White_Space character starting at `at`, or 0.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  // Bytes past the end read as 0, which matches no branch, so a sequence cut off at the end of the
  // text counts as ordinary bytes.
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (b0 == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;
  if (b0 == 0xe2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8a) || byte(2) == 0xa8 || byte(2) == 0xa9 ||
                                        byte(2) == 0xaf))
    return 3;
  if (b0 == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;
  if (b0 == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A matched sequence is skipped whole; every other byte, including the bytes of other
    // multi-byte characters, is copied unchanged.
    if (const auto skip = white_space_length(text, i); skip > 0) {
      i += skip;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::chrono::steady_clock::time_point deadline_after(const DeployClock& clock, double seconds) {
  const auto now = clock.now();
  // A non-finite or non-positive wait gives a deadline of now, so the loops that use it make
  // exactly one try.
  if (!std::isfinite(seconds) || seconds <= 0) return now;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::string diagnose(const DeployTransport& services, const DeployPlan& plan,
                     std::string_view old_pids) {
  const auto unit_query = unit_query_text(plan.unit);
  // Both queries run even when the first fails, each bounded by kQuerySeconds.
  const auto unit = services.shell->run(plan.target, unit_query, kQuerySeconds, false);
  const auto pids = services.shell->run(plan.target, pid_query_text(), kQuerySeconds, false);
  const auto state = trim_text(unit.stdout_text);
  const auto now = trim_text(pids.stdout_text);
  // systemctl is-active exits 3 for every state other than active (LSB
  // "not running"): that is a state it did report, not a failed query.
  const bool queried = !state.empty() && (unit.status == 0 || unit.status == kUnitNotActiveStatus);
  if (!queried)
    return fmt::format(
        "could not query the unit state ({} returned {}: {}) - the unit state is the authoritative criterion, and if "
        "it cannot be queried the app is not considered back",
        unit_query, unit.status, output_summary(unit));
  // The checks go in order of authority: the unit state first, then whether any pid is left, then
  // whether the set changed.
  if (state != "active")
    return fmt::format(
        "unit {} reports {}: even if the app is running it is **unsupervised** (no automatic restart on crash), so it "
        "does not count as the app being back; the pid set right now is {}",
        plan.unit, state, now);
  if (now.empty()) return fmt::format("{} did not report active, and the pid set is empty: the app process is gone", plan.unit);
  // The unit is active and pids exist: a changed set means the last confirmation came too early,
  // and an unchanged set means the app was not restarted.
  if (now != trim_text(old_pids))
    return "the confirmation command did not report APP_RUNNING (the unit is active and the pid set changed, so the "
           "reload may not have taken effect yet)";
  return fmt::format(
      "the pid set did not change (still {}): the reload did not really start the app anew (the unit is active, so "
      "supervision is still there)",
      now);
}

}  // namespace

std::string confirm_command(std::string_view unit, std::string_view old_pids) {
  const auto cleaned = without_white_space(old_pids);
  // The new pid set must be non-empty; the comparison with the old set is added only when one was
  // recorded, so with no old set any running app under an active unit counts.
  std::string change_test = "[ -n \"$NOW\" ]";
  if (!cleaned.empty()) change_test += fmt::format(" && [ \"$NOW\" != {} ]", shell_quote(cleaned));
  return fmt::format(
      "NOW=$({}); UNIT=$({}); if {} && [ \"$UNIT\" = \"active\" ]; then echo APP_RUNNING; else echo APP_FREE; fi",
      pid_query_text(), unit_query_text(unit), change_test);
}

std::string old_pid_set(const RemoteShell& shell, std::string_view target) {
  const auto out = shell.run(target, pid_query_text(), kQuerySeconds, false);
  // A failed query gives empty, which confirm_command treats as no old set to differ from.
  return out.status == 0 ? trim_text(out.stdout_text) : std::string{};
}

Confirmation evaluate_confirmation(const DeployConfig& config, const DeployTransport& services, const DeployPlan& plan,
                                   std::string_view old_pids) {
  const auto deadline = deadline_after(*services.clock, config.app_wait_seconds);
  const auto command = confirm_command(plan.unit, old_pids);
  for (;;) {
    const auto out = services.shell->run(plan.target, command, kQuerySeconds, false);
    // Only a zero exit counts, and the marker may appear in either stream.
    if (out.status == 0 && fmt::format("{}\n{}", out.stdout_text, out.stderr_text).find("APP_RUNNING") != std::string::npos)
      return {true, {}};
    // A try that ends after the deadline still has its result checked before the loop gives up.
    if (services.clock->now() >= deadline) break;
    services.clock->sleep(config.confirm_interval_seconds);
  }
  return {false, diagnose(services, plan, old_pids)};
}

void readdress_after_reload(const DeployConfig& config, const DeployTransport& services, std::string_view board_host,
                            std::vector<std::string>& report) {
  const DiscoveryServices discovery{*services.local, *services.files, *services.clock, config.nic_class_directory};
  const auto deadline = deadline_after(*services.clock, config.readdress_wait_seconds);
  for (;;) {
    // Each try rediscovers from scratch; success ends the loop without a report line.
    auto target = discover_board_target(discovery, board_host, true);
    if (target) return;
    if (services.clock->now() < deadline) {
      services.clock->sleep(config.readdress_interval_seconds);
      continue;
    }
    std::string message;
    std::string detail;
    // Discovery's error may be either DeployError form; both carry a message and a detail for the
    // one report line.
    if (const auto* refused = std::get_if<DeployRefused>(&target.error())) {
      message = refused->message;
      detail = refused->detail;
    } else {
      const auto& after = std::get<DeployAfterSwap>(target.error());
      message = after.message;
      detail = after.detail;
    }
    auto line = fmt::format(
        "after the reload the host's NCM address could not be reconfigured (the confirmation below may fail because of "
        "it): {}",
        message);
    if (!detail.empty()) line += "\n" + detail;
    report.push_back(std::move(line));
    return;
  }
}

std::uint64_t count_host_uvc_nodes(const VideoNodeLister& lister, const DeployClock& clock) {
  std::vector<std::string> nodes;
  // Makes at most six listings with a one-second sleep before each one after the first, so about
  // five seconds of waiting. Returns the size of the last listing, zero if all were empty.
  for (int listing = 0; listing < 6; ++listing) {
    if (listing > 0) clock.sleep(1);
    nodes = lister.list();
    if (!nodes.empty()) break;
  }
  return nodes.size();
}

}  // namespace station::deploy
