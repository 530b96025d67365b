/*
 * Opens and drives the real station: open reads the configuration and open_config chooses and
 * opens the serial port, starts the arm worker and the walk thread, then assembles the Station.
 * The torque and joint-walk methods first pass the manual-window limit and the activity gate. They
 * then submit one job to the worker and record flags, state code and log lines in the shared
 * fields under the shared mutex. State codes written here follow the snapshot table: 0 idle, 4
 * manual, 5 error. The destructor signals a stop and detaches threads instead of joining them.
 */
#include "app/station/source/station.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "app/station/arm/walk_thread.h"
#include "app/station/config/config_location.h"
#include "app/station/source/config_seconds.h"
#include "app/station/source/stub_source.h"
#include "app/station/arm/report_text.h"
#include "app/station/state/gates.h"
#include "app/station/state/torque.h"
#include "app/station/transport/serial_ports.h"
#include "app/station/transport/sysfs_attr.h"
#include "base/clock.h"

namespace station {
namespace {

// Every message that names the configuration uses this text: the file path, or the in-memory
// marker when the configuration came from text.
std::string displayed_path(const StationConfig& config) {
  return config.path ? path_text(*config.path) : std::string(kInMemoryConfig);
}

// The UI's choice, else the only port present, else [robot] port.
std::expected<std::string, SourceReason> choose_port(const StationConfig& config, const std::string& shown_path,
                                                     const std::optional<std::string>& chosen,
                                                     const StationServices& services) {
  if (chosen) {
    // A choice that is blank after trimming falls through to the scan instead of being used.
    const std::string_view trimmed = trim_unicode_whitespace(*chosen);
    if (!trimmed.empty()) {
      fmt::print(services.console, "[station] {} ({})\n",
                 fmt::format("using the serial port selected in the UI: {}", trimmed), shown_path);
      std::fflush(services.console);
      return std::string(trimmed);
    }
  }
  const SerialPortScan scan = list_serial_ports(services.tty_class_dir);
  std::string port;
  // A single detected port beats the configured [robot] port; with zero or several ports present,
  // the configured value is used.
  if (scan.ports.size() == 1 && !scan.ports.front().path.empty()) {
    port = scan.ports.front().path;
  } else if (auto configured = config.extra["port"].value<std::string>()) {
    port = *configured;
  }
  // A missing or whitespace-only port is a configuration reason carrying kStationConfigCode, not a
  // port-open failure.
  if (trim_unicode_whitespace(port).empty()) {
    return std::unexpected(SourceReason{
        fmt::format("configuration {} does not specify a servo serial port, and this machine does not have exactly "
                    "one usable candidate right now: connect the arm, or select a port in \"Servo device\" (the "
                    "selection is applied directly)",
                    shown_path),
        std::string(kStationConfigCode)});
  }
  // The port is returned as found; trimming above only decides whether it is blank.
  return port;
}

// Unlike configuration failures, this keeps the arm error's own code.
SourceReason port_failure(const std::string& shown_path, const ArmError& error) {
  return SourceReason{fmt::format("cannot open the arm serial port (configuration {}): {}", shown_path, error.text()),
                      std::string(error.code())};
}

}  // namespace

// The target is left empty; each caller fills it in before submitting a walk.
MoveParams edit_walk_params(const StationConfig& config) {
  return MoveParams{
      .target = {},
      .limits = config.joint_limits,
      .mode = config.park_mode,
      .sync_speed = config.move_speed,
      .exact_time = config.park_time_ms,
      .settle = configured_seconds(config.settle_s),
      .wait_cap = configured_seconds(config.timeout_s),
  };
}

std::chrono::nanoseconds port_wait_limit(const StationConfig& config) {
  return port_wait_limit(configured_seconds(config.timeout_s));
}

// For example, a wait cap of 10 s gives a 13 s limit.
std::chrono::nanoseconds port_wait_limit(std::chrono::nanoseconds wait_cap) {
  return wait_cap + std::chrono::seconds(3);
}

// Starts from the atomic limit of the configuration in force. If the shared fields record a
// running walk's wait cap, that walk's limit is used when it is larger. For example: a config cap
// of 5 s gives 8 s, but a running walk's 20 s cap gives 23 s, so 23 s is returned.
Station::PortWait Station::port_wait() const {
  std::chrono::nanoseconds limit = port_wait_limit_.load();
  // A walk taken before a reload lowered the time-out still waits its own.
  std::lock_guard lock(shared_->mutex);
  if (const auto& running = shared_->fields.walk_wait_cap) limit = std::max(limit, port_wait_limit(*running));
  return PortWait{port_release_, limit};
}

// Everything except the target and the sync speed comes from the edit-walk parameters, so the park
// uses the same limits, mode, time, settle and wait cap.
MoveParams park_params(const StationConfig& config) {
  MoveParams params = edit_walk_params(config);
  params.target = axis_counts(config.park_counts);
  params.sync_speed = config.park_speed;
  return params;
}

std::expected<std::shared_ptr<Station>, SourceReason> Station::open(const std::filesystem::path& config_path,
                                                                    std::shared_ptr<CameraLink> camera,
                                                                    const std::optional<std::string>& chosen_port,
                                                                    const StationServices& services) {
  auto config = read_station_config(config_path);
  // A read failure becomes a reason with the station configuration code; no port is touched.
  if (!config) return std::unexpected(SourceReason{config.error().text(), std::string(kStationConfigCode)});
  return open_config(std::move(*config), std::move(camera), chosen_port, services);
}

std::expected<std::shared_ptr<Station>, SourceReason> Station::open_config(StationConfig config,
                                                                           std::shared_ptr<CameraLink> camera,
                                                                           const std::optional<std::string>& chosen_port,
                                                                           const StationServices& services) {
  const std::string shown_path = displayed_path(config);
  auto port = choose_port(config, shown_path, chosen_port, services);
  if (!port) return std::unexpected(std::move(port.error()));

  // Test services may supply their own syscalls; otherwise the real ones are used.
  SerialSyscalls& syscalls = services.syscalls != nullptr ? *services.syscalls : real_serial_syscalls();
  auto transport = SerialTransport::open(*port, syscalls);
  if (!transport) return std::unexpected(port_failure(shown_path, ArmError::io(std::move(transport.error()))));

  // The system clock is borrowed: the no-op deleter stops the shared_ptr from ever deleting it.
  std::shared_ptr<const StationClock> clock =
      services.clock ? services.clock : std::shared_ptr<const StationClock>(&base::system_clock(), [](const auto*) {});
  // Starts as an error so every branch below must assign it; an injected starter takes precedence
  // over start_arm_worker.
  std::expected<std::shared_ptr<ArmWorker>, ArmError> worker = std::unexpected(ArmError{});
  if (services.start_worker) {
    worker = services.start_worker(std::move(*transport), clock);
  } else if (auto started = start_arm_worker(std::move(*transport), clock)) {
    worker = std::shared_ptr<ArmWorker>(std::move(*started));
  } else {
    worker = std::unexpected(std::move(started.error()));
  }
  if (!worker) return std::unexpected(port_failure(shown_path, worker.error()));

  // The shared state exists before the walk thread, which is started over it, and carries the
  // configured manual-window limit from the start.
  auto shared = std::make_shared<StationShared>();
  shared->fields.manual_limit = configured_seconds(config.manual_limit_s);

  // The constructor is private, so make_shared cannot reach it; the object is built with new.
  std::shared_ptr<Station> station(new Station());
  station->config_path_text_ = shown_path;
  station->config_file_ = config.path;
  station->shared_ = shared;
  // Without its walk thread the station still works; cell walks are then
  // refused when asked for (Station::queue_walk).
  const WalkStarter& start_walk = services.start_walk ? services.start_walk : WalkStarter(start_walk_thread);
  // A failed walk thread is only reported on the console: walk_thread_ stays empty and the station
  // is still returned.
  if (auto walk = start_walk(shared, *worker, edit_walk_params(config))) {
    station->walk_thread_ = std::move(*walk);
  } else {
    fmt::print(services.console, "[station] the walk thread did not start ({}): edited cells will not walk\n",
               walk.error().text());
    std::fflush(services.console);
  }
  station->port_release_ = (*worker)->port_release();
  station->port_wait_limit_ = port_wait_limit(config);
  // The port-wait limit and the pose table are built from config before it is moved into inner_ on
  // the next line.
  station->poses_ = build_pose_table(config);
  station->inner_ = Inner{.config = std::move(config), .worker = std::move(*worker), .clock = std::move(clock)};
  station->camera_ = std::move(camera);
  // Depends on config_file_, which was set above from the configuration's path.
  station->run_.run_root = path_text(station_output_root(station->config_file_));
  station->run_.station.set(station);
  station->start_run_ = services.start_run;
  // Without an injected deployer, a board deployer with the default deploy config and system
  // transport is made.
  station->deployer_ = services.deployer ? services.deployer
                                         : std::make_shared<deploy::BoardDeployer>(deploy::default_deploy_config(),
                                                                                  deploy::system_deploy_transport());
  return station;
}

Station::~Station() {
  request_run_stop(*shared_);
  // The worker handle may be the last one: dropping it closes the job
  // channel and detaches the worker, which finishes its job and closes the
  // port. The walk thread ends when it next sees the stop flag.
  inner_.worker.reset();
  // A std::jthread destructor would request a stop and join; detaching first means destruction
  // never waits for the walk thread.
  if (walk_thread_ && walk_thread_->joinable()) walk_thread_->detach();
  // The last handle may be dropped on the run thread itself: never join it.
  if (auto run_thread = run_.take_thread(); run_thread && run_thread->joinable()) run_thread->detach();
}

std::expected<StationFrame, CameraLinkError> Station::frame(StationPane pane) {
  if (camera_) return camera_->frame(pane);
  // Without a camera link every pane is refused with kFrameUnavailable and the pane's display
  // name.
  return std::unexpected(CameraLinkError::coded(
      fmt::format("{} pane unavailable: this station source only wires the state machine (the arm) and has no camera "
                  "link --camera and depth reads are not part of this source",
                  pane_display_name(pane)),
      kFrameUnavailable));
}

// Always reports unavailable and simulated, whatever the arm's state; only the evidence text
// varies, by naming the configuration path.
Capability Station::capability() const {
  return Capability{
      .available = false,
      .simulated = true,
      .evidence = fmt::format(
          "This source is the **real station state machine** (P3's Station), not a stub: it can edit "
          "scripts/config.kelmor.toml,queue joint walks, and switch per-servo torque windows. But Kelmor **real "
          "hardware is unverified** (not one V1-V5 rung from design \u00a713 has been run,and there is no real-hardware "
          "reading as evidence), so as required it reports 'unavailable / simulated' -- a clean compile or passing "
          "unit tests is not capability evidence.The config comes from {}; the safe pose's 6 joint counts and the "
          "confirmation band are all taken from the [robot] config,and not one of them is a guess",
          config_path_text_),
  };
}

std::expected<std::string, CameraLinkError> Station::probe_arm() {
  // read_arm_pose expects its caller to hold the station mutex; both the failure and the reply go
  // to the station log.
  std::lock_guard lock(mutex_);
  auto counts = read_arm_pose();
  if (!counts) {
    CameraLinkError error = arm_error_reply(counts.error());
    log(fmt::format("'Check arm' failed: {}", error.message()));
    return std::unexpected(std::move(error));
  }
  std::string reply = fmt::format("Arm online: read joint counts {}", format_joint_readout(axis_counts(*counts)));
  log(fmt::format("'Check arm': {} (AT32 cache, not a statement about the motion that just finished)", reply));
  return reply;
}

std::optional<std::filesystem::path> Station::config_path() const { return config_file_; }

StationActivity Station::activity() { return station_activity(*shared_); }

std::expected<JointCounts, ArmError> Station::read_arm_pose() {
  // A window past its deadline is locked and parked first. If that lock fails, the read is
  // abandoned with the lock's error.
  if (auto expired = check_manual_window_limit(); !expired) return std::unexpected(std::move(expired.error()));
  // The empty-handed case and the manual window are the only owners under which a read is allowed.
  if (auto gate = check_station_activity(*shared_, "read the current pose", {StationActivity::ManualWindow}); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  auto reply = inner_.worker->submit(arm_job::ReadPositions{});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Any reply other than Positions counts as an internal error.
  if (const auto* positions = std::get_if<arm_reply::Positions>(&*reply)) return positions->counts;
  return std::unexpected(ArmError{arm_error::Internal{"the read job returned fewer than 6 joint counts"}});
}

std::expected<std::filesystem::path, CameraLinkError> Station::require_file_config() {
  std::lock_guard lock(mutex_);
  // Checked under the station mutex because a reload can replace inner_.config.
  if (inner_.config.path) return *inner_.config.path;
  return std::unexpected(CameraLinkError::coded(
      StationConfigError{config_error::WriteFailed{
                             std::string(kInMemoryConfig),
                             "this config was not read from a file (from_toml_str), so there is no file to write back "
                             "to"}}
          .text(),
      kStationConfigCode));
}

namespace {

// Any mode other than sync reads as "exact".
std::string_view mode_word(MoveMode mode) { return mode == MoveMode::sync ? "sync" : "exact"; }

ArmError internal_error(std::string text) { return ArmError{arm_error::Internal{std::move(text)}}; }

// Runs one change on the shared fields under the shared mutex; callers must not call back into
// code that takes it again.
template <class F>
void with_shared(StationShared& shared, F change) {
  std::lock_guard lock(shared.mutex);
  change(shared.fields);
}

std::string release_plan_entry(const StationConfig& config) {
  std::string band;
  for (std::size_t i = 0; i < config.park_counts_tolerance.size(); ++i) {
    if (i > 0) band += ' ';
    // For example, tolerances 5 and 8 give "Joint 1≤5 Joint 2≤8".
    band += fmt::format("Joint {}\u2264{}", i + 1, config.park_counts_tolerance[i]);
  }
  return fmt::format(
      "walk to the safe pose once before releasing torque: park {} ({} mode).\n"
      "  confirmation channel {}; confirmation band {}{}; park_confirm_required = {} ({}).\n"
      "  Note: the confirmation band **takes part in no motion decision**; it only decides `confirmed` in this reply "
      "-- joint motion is open loop, so no reading can prove where this move ended up.",
      format_counts_list(config.park_counts), mode_word(config.park_mode),
      confirm_channel_text(config.park_confirm_channel), band,
      config.tolerance_provisional
          ? "(**provisional tolerance**: the config has no park_counts_tolerance, so the built-in provisional value is "
            "used; measure it again after changing the arm or the calibration board)"
          : "",
      config.park_confirm_required ? "true" : "false",
      config.park_confirm_required
          ? "refuses to release torque when unconfirmed, and writes no servo"
          : "report-only: releases even when unconfirmed, and the conclusion goes into the reply and the log");
}

// A release that stopped part-way may have left some servos limp: the
// station says so and shows the error state until a lock succeeds.
void note_partial_release(StationShared& shared, const ArmError& error) {
  // Only a partial torque write flags the error state; other failures leave the state code alone.
  if (!error.is<arm_error::TorquePartial>()) return;
  with_shared(shared, [](StationSharedFields& f) {
    f.state_code = 5;
    f.log.push("  some servos may already be limp: hold the arm, then click \"Lock torque (return to the safe pose)\"");
  });
}

}  // namespace

ManualWindow Station::manual_window() { return manual_window_status(*shared_, *inner_.clock); }

std::expected<void, ArmError> Station::check_manual_window_limit() {
  // With torque locked there is no window and nothing to expire.
  if (!manual_window().released) return {};
  const auto now = inner_.clock->monotonic_now();
  std::chrono::nanoseconds limit{};
  {
    std::lock_guard lock(shared_->mutex);
    // With no deadline set, or one not yet reached, this returns early and the shared mutex is
    // released by scope.
    if (!shared_->fields.manual_deadline || now < *shared_->fields.manual_deadline) return {};
    limit = shared_->fields.manual_limit;
    shared_->fields.log.push(fmt::format(
        "the manual teaching window hit its limit ({}): automatically retract the torque and return to the safe pose",
        format_limit(limit)));
  }
  // Called after the shared mutex's scope closes, because lock_torque takes that mutex again
  // through with_shared.
  return lock_torque();
}

std::expected<void, ArmError> Station::release_torque() {
  if (auto expired = check_manual_window_limit(); !expired) return expired;
  // A second release while the window is open succeeds without sending anything.
  if (manual_window().released) {
    shared_->push_log("Manual teaching in progress: the torque is already released, nothing to do");
    return {};
  }
  // No activity is exempt: any current owner of the arm refuses the release.
  if (auto gate = check_station_activity(*shared_, "release torque", {}); !gate) return gate;
  const StationConfig& config = inner_.config;
  with_shared(*shared_, [&](StationSharedFields& f) {
    f.torque_pending = true;
    f.log.push(release_plan_entry(config));
  });
  auto reply = inner_.worker->submit(arm_job::ReleaseTorque{
      .params = park_params(config),
      .tolerance = config.park_counts_tolerance,
      .channel = config.park_confirm_channel,
      .confirmation_required = config.park_confirm_required,
  });
  with_shared(*shared_, [](StationSharedFields& f) { f.torque_pending = false; });
  if (!reply) {
    shared_->push_log(fmt::format("releasing torque failed: {}", reply.error().text()));
    note_partial_release(*shared_, reply.error());
    return std::unexpected(std::move(reply.error()));
  }
  auto* torque = std::get_if<arm_reply::Torque>(&*reply);
  // A reply without a torque report is an internal error; the pending flag is already down.
  if (torque == nullptr) return std::unexpected(internal_error("the release job returned no torque report"));
  with_shared(*shared_, [&](StationSharedFields& f) { f.log.push_all(torque_report_lines(torque->report)); });
  // The torque report's lines are logged before this gate decides, so a refusal still leaves the
  // full report in the log.
  auto gated = check_torque_gate(std::move(torque->report));
  if (!gated) {
    note_partial_release(*shared_, gated.error());
    return std::unexpected(std::move(gated.error()));
  }
  const auto now = inner_.clock->monotonic_now();
  with_shared(*shared_, [&](StationSharedFields& f) {
    // For example, a 120 s limit sets the deadline 120 s past now on the monotonic clock; state 4
    // shows the window as open.
    f.manual_deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(f.manual_limit);
    f.state_code = 4;
    f.log.push(fmt::format(
        "Torque released (manual teaching window): you can move the arm by hand to the position to record; \"Read\" "
        "and \"Record current position\" still work.\n"
        "  Note: it will not hold itself after you let go; support it before letting go.\n"
        "  The window lasts at most {}; on timeout the torque is retracted automatically and the arm returns to the "
        "safe pose. You can also click \"Lock torque (return to the safe pose)\" to end it early.",
        format_limit(f.manual_limit)));
  });
  return {};
}

std::expected<void, ArmError> Station::lock_torque() {
  // Unlike a release, a lock is allowed while the manual window owns the arm; that is how the
  // window ends.
  if (auto gate = check_station_activity(*shared_, "lock torque", {StationActivity::ManualWindow}); !gate) {
    return gate;
  }
  with_shared(*shared_, [](StationSharedFields& f) { f.torque_pending = true; });
  auto reply = inner_.worker->submit(arm_job::LockTorque{.params = park_params(inner_.config)});
  with_shared(*shared_, [](StationSharedFields& f) { f.torque_pending = false; });
  if (!reply) {
    with_shared(*shared_, [&](StationSharedFields& f) {
      // The deadline is not cleared here, so the window stays open and the state reads as error.
      f.state_code = 5;
      f.log.push(fmt::format("locking the torque failed: {}", reply.error().text()));
      f.log.push("  the torque may have been written only partially: hold the arm and verify manually; the window "
                 "stays open");
    });
    return std::unexpected(std::move(reply.error()));
  }
  auto* torque = std::get_if<arm_reply::Torque>(&*reply);
  if (torque == nullptr) return std::unexpected(internal_error("the lock job returned no torque report"));
  const TorqueReport& report = torque->report;
  with_shared(*shared_, [&](StationSharedFields& f) {
    f.log.push_all(torque_report_lines(report));
    // The window closes as soon as the lock job replied, even when the park walk below failed. In
    // those cases the state code is not set back to 0.
    f.manual_deadline.reset();
    f.torque_pending = false;
  });
  // The torque is locked but the park walk was not sent: reported as an error through
  // torque_failure_lines.
  if (report.walk_error) {
    return std::unexpected(torque_failure_lines(*shared_, *report.walk_error,
                                                "the torque is locked, but the joint move back to the safe pose was "
                                                "not sent"));
  }
  if (!report.walk) {
    return std::unexpected(torque_failure_lines(*shared_,
                                                internal_error("the lock job has neither a move report nor an error"),
                                                "the torque is locked, but there is no park record"));
  }
  with_shared(*shared_, [&](StationSharedFields& f) {
    // Idle again only when both the lock and the park walk report succeeded.
    f.state_code = 0;
    f.log.push(fmt::format(
        "locked the torque and sent the joint move back to the safe pose ({}, {} mode; open loop, no position "
        "confirmation)",
        fmt::format("[{}]", fmt::join(format_counts(report.walk->sent), ", ")), report.walk->sync ? "sync" : "exact"));
  });
  return {};
}

std::expected<WalkReport, ArmError> Station::run_joint_walk(std::string label, const JointCounts& target,
                                                            MoveMode mode, std::uint16_t speed,
                                                            std::uint16_t time_ms) {
  with_shared(*shared_, [&](StationSharedFields& f) {
    f.joint_walk_active = true;
    f.log.push(fmt::format("{}: {}", label, format_counts_list(target)));
  });
  // Mode, speed, time and target come from the caller; limits, settle and wait cap still come from
  // the configuration.
  MoveParams params = edit_walk_params(inner_.config);
  params.target = axis_counts(target);
  params.mode = mode;
  params.sync_speed = speed;
  params.exact_time = time_ms;
  auto reply = inner_.worker->submit(arm_job::JointMove{.label = std::move(label), .params = params});
  // The lock is held to the return, so the flag is lowered before any error check and the report's
  // log lines go in under the same lock.
  std::lock_guard lock(shared_->mutex);
  shared_->fields.joint_walk_active = false;
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto* walk = std::get_if<arm_reply::Walk>(&*reply);
  if (walk == nullptr) return std::unexpected(internal_error("the joint move job returned no move report"));
  shared_->fields.log.push_all(walk_report_lines(walk->report));
  return walk->report;
}

}  // namespace station
