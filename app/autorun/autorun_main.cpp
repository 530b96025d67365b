/*
 * Drives one whole calibration and turns each outcome into an ExitCode. open_camera checks the
 * station runtime and native state, enumerates cameras, matches the serial from the environment
 * and opens the strict live session. follow_run then polls snapshots and presses the primary
 * button, send_deploy asks for the upload, and await_upload_verdict polls until deploy.state is
 * final. The Harness carries the host, the source taken in open_camera and one SnapshotEcho shared
 * by every phase, so each poll prints only new log lines and changed fields. autorun_main returns
 * the first exit code any phase produces.
 */
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "app/autorun/autorun.h"
#include "app/autorun/profile_selection.h"
#include "app/autorun/report.h"
#include "app/autorun/station_calls.h"

namespace autorun {
namespace {

using base::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pause after each poll in every loop, and also the gap between deploy retries.
constexpr auto kPoll = 500ms;
// Default for the whole run; env_seconds replaces it from kTimeoutVariable when that holds a
// positive number.
constexpr Seconds kRunTimeout = 1800s;
// Default wait for the upload verdict; kDeployTimeoutVariable can replace it the same way.
constexpr Seconds kDeployTimeout = 300s;
// How long "deploy_busy" refusals keep being retried, counted from the first deploy attempt.
constexpr auto kBusyWindow = 60s;
// At least this long between busy notices: with 500 ms polls, about one notice for every ten
// refusals.
constexpr auto kBusyNoticeGap = 5s;

// The harness's local state for one process.
struct Harness {
  // Held by reference, so the Harness must not outlive the host passed to autorun_main.
  const AutorunHost& host;
  // Null until open_camera succeeds; snapshot and command dereference it, so neither may be called
  // before then.
  std::shared_ptr<station::StationSource> source;
  // One echo across all phases, so snapshots read while deploying do not reprint lines already
  // shown during the run.
  SnapshotEcho echo;

  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) const {
    host.print(fmt::format(format, std::forward<Args>(args)...));
  }
  // Deadlines and sleeps both go through the host's clock, which lets a fake clock drive every
  // wait.
  Clock::time_point now() const { return host.clock->monotonic_now(); }
  void sleep() const { host.clock->sleep_for(kPoll); }
  std::expected<Value, std::string> snapshot() const { return autorun_snapshot(host, *source); }
  std::expected<std::string, CommandRefusal> command(std::string_view name) const {
    return autorun_command(host, *source, name);
  }
};

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

// Informational only: prints each enumerated device and, for streams 1 to 4, whether any profile
// in the inventory previews that stream for that device's serial; nothing is chosen here.
void list_candidates(const Harness& h, const shell::DeviceInventory& inventory) {
  h.say("[autorun] camera candidates (same enumeration path as the \"devices\" page, {} total):",
        inventory.devices.size());
  std::size_t number = 0;
  for (const shell::DeviceRecord& device : inventory.devices) {
    // Scans every profile for each stream, so the listing costs devices × 4 × profiles checks.
    const auto previewable = [&](std::uint32_t stream) {
      for (const auto& profile : inventory.profiles) {
        if (profile_json_preview_supported(profile, device.serial, stream)) return true;
      }
      return false;
    };
    h.say("[autorun]   {}. serial={}  model={}", ++number, device.serial, device.model);
    h.say("[autorun]      USB={}  backend={}  control transport={}", device.usb_identity, device.backend,
          device.control_transport);
    h.say("[autorun]      previewable: depth(stream 1)={} left eye(stream 2)={} right eye(stream 3)={} "
          "pseudocolor(stream 4)={}",
          yes_no(previewable(1)), yes_no(previewable(2)), yes_no(previewable(3)), yes_no(previewable(4)));
  }
}

// Selection and session opening: the source to drive, or the exit code.
std::expected<std::shared_ptr<station::StationSource>, int> open_camera(const Harness& h) {
  // Every check up to the session opening only reads state, so each early exit leaves the cameras
  // and the arm untouched.
  const auto runtime = h.host.station_runtime();
  if (!runtime) {
    h.say("[autorun] the station source is not installed in managed state yet (app setup did not finish): exiting "
          "without doing anything");
    return std::unexpected(kExitNothingStarted);
  }
  const station::StationStatus status = runtime->status();
  if (status.reason) {
    h.say("[autorun] station source: {} (reason: [{}] {})", status.source, status.reason->code,
          status.reason->message);
  } else {
    h.say("[autorun] station source: {}", status.source);
  }
  // Only the real station label passes; any other source ends the harness before enumeration.
  if (status.source != station::kStationLabel) {
    h.say("[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, so "
          "exiting without opening a camera or moving the arm");
    return std::unexpected(kExitNothingStarted);
  }
  // The one source that every later snapshot and command is run against.
  auto source = runtime->current_source();
  const auto state = h.host.native_state();
  if (!state) {
    h.say("[autorun] native state is not installed in managed state yet (app setup did not finish): exiting without "
          "doing anything");
    return std::unexpected(kExitNothingStarted);
  }

  const auto inventory = h.host.enumerate_devices(*state);
  if (!inventory) {
    h.say("[autorun] camera enumeration failed: [{}] {} (exiting without touching a single device)",
          inventory.error().code.view(), inventory.error().raw);
    return std::unexpected(kExitNothingStarted);
  }
  // Printed before the serial checks, so a missing or unknown serial still shows the choices.
  list_candidates(h, *inventory);
  if (inventory->devices.empty()) {
    h.say("[autorun] no camera was enumerated: not guessing a device, exiting");
    return std::unexpected(kExitNothingStarted);
  }

  // env_text rejects invalid UTF-8 and blank values, so a value of only spaces counts as unset and
  // gives kExitNoSerial.
  const std::optional<std::string> serial = env_text(h.host.environment, kSerialVariable);
  if (!serial) {
    h.say("[autorun] {} is not set: **not guessing a serial number**, exiting without opening any camera (exit code "
          "{}).",
          kSerialVariable, static_cast<int>(kExitNoSerial));
    h.say("[autorun] pick one from the list above and run again, e.g.:");
    h.say("[autorun]   {}=1 {}=<serial from above> <this program>", kAutorunVariable, kSerialVariable);
    return std::unexpected(kExitNoSerial);
  }
  bool present = false;
  // An exact comparison against the trimmed variable; no prefix or case-insensitive match is
  // accepted.
  for (const shell::DeviceRecord& device : inventory->devices) present = present || device.serial == *serial;
  if (!present) {
    h.say("[autorun] {}={} is not among the candidates above: not guessing, and not switching to another device "
          "(exit code {})",
          kSerialVariable, *serial, static_cast<int>(kExitNothingStarted));
    return std::unexpected(kExitNothingStarted);
  }

  // kPrimaryStreamVariable can steer the primary stream; any missing stream is reported as
  // incomplete profiles.
  const auto selection = choose_autorun_primary_stream(inventory->profiles, *serial, h.host.environment);
  if (!selection) {
    h.say("[autorun] the profiles for {} are incomplete: {} (exiting without opening a single device)", *serial,
          selection.error());
    return std::unexpected(kExitNothingStarted);
  }
  h.say("[autorun] selected {}: primary=stream {} profileIndex={} ({}), left profileIndex={} ({}), right "
        "profileIndex={} ({})",
        *serial, selection->primary_stream_id, selection->primary_profile_index, selection->primary_description,
        selection->left_profile_index, selection->left_description, selection->right_profile_index,
        selection->right_description);

  // The first step that acts on a device, taken only after every check above has passed.
  const auto session = h.host.open_live_session(
      *state, shell::StartLiveSessionRequest{.serial = *serial,
                                             .primary_stream_id = selection->primary_stream_id,
                                             .primary_profile_index = selection->primary_profile_index,
                                             .left_profile_index = selection->left_profile_index,
                                             .right_profile_index = selection->right_profile_index});
  if (!session) {
    h.say("[autorun] failed to open the strict frame-set session (same path as \"connect\" on the \"devices\" page): "
          "[{}] {}",
          session.error().code.view(), session.error().raw);
    return std::unexpected(kExitNoSession);
  }
  h.say("[autorun] strict frame-set session open: session={} (this is what the station view reads from)", *session);
  // Returns the source, not the session: the session id is only printed.
  return source;
}

// A run this harness started or saw is not left going when it gives up: the
// arm parks and the run leaves its cancelled manifest.
void stop_before_exit(const Harness& h) {
  // Sent once; its reply is only printed and never changes the exit code the caller returns.
  const auto reply = h.command("stop");
  if (reply) {
    h.say("[autorun] sent \"stop\" before exiting: {}", *reply);
  } else {
    h.say("[autorun] sending \"stop\" before exiting was refused: {}", reply.error().text());
  }
}

// The run phase: the final snapshot of the run, or the exit code.
std::expected<Value, int> follow_run(Harness& h) {
  // started becomes true once the harness presses the button or sees a run already waiting. It
  // decides whether later snapshots can end the run and whether "stop" is sent on giving up.
  const Seconds timeout = env_seconds(h.host.environment, kTimeoutVariable, kRunTimeout);
  const auto deadline = h.now() + timeout;
  bool started = false;
  std::optional<std::string> last_waiting;
  // The deadline is checked only before each poll, so the last poll may end a little after it.
  while (h.now() < deadline) {
    auto snapshot = h.snapshot();
    if (!snapshot) {
      h.say("[autorun] failed to read the station snapshot: {} (exiting as a failure, not pretending success)",
            snapshot.error());
      // Without a start nothing was pressed, so the station is left alone.
      if (started) stop_before_exit(h);
      return std::unexpected(kExitRunFailed);
    }
    echo_snapshot(h.echo, *snapshot, h.host.print);
    const std::string action = snapshot_text(*snapshot, {"primary", "action"});
    const bool enabled = snapshot_flag(*snapshot, {"primary", "enabled"});
    if (started) {
      // After a start, the primary action turning back to "continue" marks the run's end. For
      // example, start, then wait for many polls, then continue returns that snapshot, and
      // autorun_main then judges result.ok.
      if (action == "continue") return std::move(*snapshot);
      // ERROR also ends the run with a snapshot rather than an exit code, so result.ok decides the
      // outcome.
      if (snapshot_text(*snapshot, {"state"}) == "ERROR") {
        h.say("[autorun] station state is ERROR: stopping (not pretending this run succeeded)");
        return std::move(*snapshot);
      }
    } else if (action == "wait") {
      h.say("[autorun] the snapshot shows a run already in flight (primary.action=wait): observing only, not sending "
            "again");
      started = true;
    } else if ((action == "start" || action == "continue") && enabled) {
      const auto reply = h.command(action);
      if (!reply) {
        h.say("[autorun] sending \"{}\" was refused: {} (exiting as a failure)", action, reply.error().text());
        return std::unexpected(kExitRunFailed);
      }
      h.say("[autorun] sent \"{}\": {}", action, *reply);
      started = true;
    } else if (action == "start" || action == "continue") {
      std::string waiting = fmt::format("{} (manual.released={} manual.pending={})",
                                        snapshot_text(*snapshot, {"message"}),
                                        snapshot_flag(*snapshot, {"manual", "released"}),
                                        snapshot_flag(*snapshot, {"manual", "pending"}));
      if (waiting != last_waiting) {
        h.say("[autorun] the primary button is unavailable right now, waiting for it ({})", waiting);
        last_waiting = std::move(waiting);
      }
    }
    h.sleep();
  }
  h.say("[autorun] the whole run timed out ({}): exiting without finishing this run (exit code {})",
        autorun_wait_text(timeout), static_cast<int>(kExitTimedOut));
  if (started) stop_before_exit(h);
  return std::unexpected(kExitTimedOut);
}

// "deploy" until the station takes it, retrying while the run wraps up; the
// exit code when it is not taken. `latest` follows the snapshots read.
std::optional<int> send_deploy(Harness& h, Value& latest) {
  // The busy window starts before the first attempt, so refusals are retried for at most 60 s in
  // total.
  const auto busy_deadline = h.now() + kBusyWindow;
  std::optional<Clock::time_point> last_notice;
  for (;;) {
    const auto reply = h.command("deploy");
    if (reply) {
      h.say("[autorun] sent \"deploy\": {}", *reply);
      return std::nullopt;
    }
    // Any other refusal code, or "deploy_busy" after the window, ends the upload; the summary uses
    // the newest snapshot read.
    if (reply.error().code != "deploy_busy" || h.now() >= busy_deadline) {
      h.say("[autorun] sending \"deploy\" was refused: {}", reply.error().text());
      print_summary(latest, "not uploaded (refused)", h.host.print);
      return kExitUploadFailed;
    }
    if (!last_notice || h.now() - *last_notice >= kBusyNoticeGap) {
      h.say("[autorun] the upload is temporarily refused ({}): the run is still wrapping up, retrying every {}, "
            "waiting up to {}",
            reply.error().text(), autorun_wait_text(kPoll), autorun_wait_text(kBusyWindow));
      last_notice = h.now();
    }
    // A snapshot read between retries updates `latest` for that summary; a failed read is only
    // printed and retrying goes on.
    if (auto snapshot = h.snapshot(); snapshot) {
      echo_snapshot(h.echo, *snapshot, h.host.print);
      latest = std::move(*snapshot);
    } else {
      h.say("[autorun] failed to read the station snapshot: {}", snapshot.error());
    }
    h.sleep();
  }
}

// Only "failed" and "done" are final; any other deploy.state, including an empty one, keeps
// polling. The deadline is checked after the state, so a verdict seen on the last poll still
// counts.
int await_upload_verdict(Harness& h) {
  const Seconds timeout = env_seconds(h.host.environment, kDeployTimeoutVariable, kDeployTimeout);
  const auto deadline = h.now() + timeout;
  for (;;) {
    const auto snapshot = h.snapshot();
    if (!snapshot) {
      h.say("[autorun] failed to read the station snapshot: {} (upload verdict unknown, exiting as a failure)",
            snapshot.error());
      // Unlike the deploy retries, an unreadable snapshot here ends the harness at once, because
      // the verdict cannot be known.
      return kExitUploadFailed;
    }
    echo_snapshot(h.echo, *snapshot, h.host.print);
    const std::string state = snapshot_text(*snapshot, {"deploy", "state"});
    if (state == "failed") {
      h.say("[autorun] upload failed: {}", snapshot_text(*snapshot, {"deploy", "line"}));
      print_summary(*snapshot, "failed", h.host.print);
      return kExitUploadFailed;
    }
    if (state == "done") {
      h.say("[autorun] upload verdict: {}", snapshot_text(*snapshot, {"deploy", "line"}));
      print_summary(*snapshot, "done", h.host.print);
      return kExitDone;
    }
    if (h.now() >= deadline) {
      h.say("[autorun] timed out waiting for the upload verdict ({}): exiting with the last state \"{}\" (exit code "
            "{})",
            autorun_wait_text(timeout), state, static_cast<int>(kExitTimedOut));
      print_summary(*snapshot, state, h.host.print);
      return kExitTimedOut;
    }
    h.sleep();
  }
}

}  // namespace

int autorun_main(const AutorunHost& host) {
  // Starts without a source; open_camera supplies it before any snapshot or command.
  Harness h{.host = host, .source = nullptr, .echo = {}};
  h.say("[autorun] {}=1: temporary automation harness starting (a temporary tool, not a product feature)",
        kAutorunVariable);
  auto source = open_camera(h);
  if (!source) return source.error();
  h.source = std::move(*source);

  auto final_snapshot = follow_run(h);
  if (!final_snapshot) return final_snapshot.error();
  h.say("[autorun] verdict for this run: {}", snapshot_text(*final_snapshot, {"result", "line"}));
  // A finished run is uploaded only when result.ok is set; otherwise the harness exits with
  // kExitRunFailed.
  if (!snapshot_flag(*final_snapshot, {"result", "ok"})) {
    print_summary(*final_snapshot, "not uploaded (this run failed)", host.print);
    return kExitRunFailed;
  }
  // The final run snapshot is the starting `latest`, so a refusal before any newer read summarises
  // the run itself.
  if (const auto refused = send_deploy(h, *final_snapshot)) return *refused;
  return await_upload_verdict(h);
}

}  // namespace autorun
