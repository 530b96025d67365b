#include "app/station/source/station.h"

#include <cmath>

#include <fmt/format.h>

#include "app/station/arm/walk_thread.h"
#include "app/station/config/config_location.h"
#include "app/station/source/stub_source.h"
#include "app/station/state/gates.h"
#include "app/station/transport/serial_ports.h"
#include "app/station/transport/sysfs_attr.h"
#include "base/clock.h"

namespace station {
namespace {

std::chrono::nanoseconds seconds(double value) {
  if (!std::isfinite(value) || value <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

std::string displayed_path(const StationConfig& config) {
  return config.path ? path_text(*config.path) : std::string(kInMemoryConfig);
}

// The UI's choice, else the only port present, else [robot] port.
std::expected<std::string, SourceReason> choose_port(const StationConfig& config, const std::string& shown_path,
                                                     const std::optional<std::string>& chosen,
                                                     const StationServices& services) {
  if (chosen) {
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
  if (scan.ports.size() == 1 && !scan.ports.front().path.empty()) {
    port = scan.ports.front().path;
  } else if (auto configured = config.extra["port"].value<std::string>()) {
    port = *configured;
  }
  if (trim_unicode_whitespace(port).empty()) {
    return std::unexpected(SourceReason{
        fmt::format("configuration {} does not specify a servo serial port, and this machine does not have exactly "
                    "one usable candidate right now: connect the arm, or select a port in \"Servo device\" (the "
                    "selection is applied directly)",
                    shown_path),
        std::string(kStationConfigCode)});
  }
  return port;
}

SourceReason port_failure(const std::string& shown_path, const ArmError& error) {
  return SourceReason{fmt::format("cannot open the arm serial port (configuration {}): {}", shown_path, error.text()),
                      std::string(error.code())};
}

std::string not_available(StationCommand command) {
  return fmt::format("station command \"{}\" is not available in this build", command.name());
}

}  // namespace

MoveParams edit_walk_params(const StationConfig& config) {
  return MoveParams{
      .target = {},
      .limits = config.joint_limits,
      .mode = config.park_mode,
      .sync_speed = config.move_speed,
      .exact_time = config.park_time_ms,
      .settle = seconds(config.settle_s),
      .wait_cap = seconds(config.timeout_s),
  };
}

std::expected<std::shared_ptr<Station>, SourceReason> Station::open(const std::filesystem::path& config_path,
                                                                    std::shared_ptr<CameraLink> camera,
                                                                    const std::optional<std::string>& chosen_port,
                                                                    const StationServices& services) {
  auto config = read_station_config(config_path);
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

  SerialSyscalls& syscalls = services.syscalls != nullptr ? *services.syscalls : real_serial_syscalls();
  auto transport = SerialTransport::open(*port, syscalls);
  if (!transport) return std::unexpected(port_failure(shown_path, ArmError::io(std::move(transport.error()))));

  std::shared_ptr<const StationClock> clock =
      services.clock ? services.clock : std::shared_ptr<const StationClock>(&base::system_clock(), [](const auto*) {});
  std::expected<std::shared_ptr<ArmWorker>, ArmError> worker = std::unexpected(ArmError{});
  if (services.start_worker) {
    worker = services.start_worker(std::move(*transport), clock);
  } else if (auto started = start_arm_worker(std::move(*transport), clock)) {
    worker = std::shared_ptr<ArmWorker>(std::move(*started));
  } else {
    worker = std::unexpected(std::move(started.error()));
  }
  if (!worker) return std::unexpected(port_failure(shown_path, worker.error()));

  auto shared = std::make_shared<StationShared>();
  shared->fields.manual_limit = seconds(config.manual_limit_s);

  std::shared_ptr<Station> station(new Station());
  station->config_path_text_ = shown_path;
  station->config_file_ = config.path;
  station->shared_ = shared;
  // Without its walk thread the station still works; cell walks then stay queued.
  if (auto walk = start_walk_thread(shared, *worker, edit_walk_params(config))) {
    station->walk_thread_ = std::move(*walk);
  } else {
    fmt::print(services.console, "[station] the walk thread did not start ({}): edited cells will not walk\n",
               walk.error().text());
    std::fflush(services.console);
  }
  station->poses_ = build_pose_table(config);
  station->inner_ = Inner{.config = std::move(config), .worker = std::move(*worker), .clock = std::move(clock)};
  station->camera_ = std::move(camera);
  return station;
}

Station::~Station() {
  request_run_stop(*shared_);
  // The worker handle may be the last one: dropping it closes the job
  // channel and detaches the worker, which finishes its job and closes the
  // port. The walk thread ends when it next sees the stop flag.
  inner_.worker.reset();
  if (walk_thread_ && walk_thread_->joinable()) walk_thread_->detach();
}

StationSnapshot Station::snapshot() {
  StationSnapshot out = idle_snapshot();
  out.message = "the station snapshot is not available in this build";
  return out;
}

std::expected<base::json::Value, CameraLinkError> Station::command(StationCommand command, const base::json::Value&) {
  log(not_available(command));
  return std::unexpected(CameraLinkError::coded(not_available(command), "NOT_AVAILABLE_IN_THIS_BUILD"));
}

std::expected<StationFrame, CameraLinkError> Station::frame(StationPane pane) {
  if (camera_) return camera_->frame(pane);
  return std::unexpected(CameraLinkError::coded(
      fmt::format("{} pane unavailable: this station source only wires the state machine (the arm) and has no camera "
                  "link --camera and depth reads are not part of this source",
                  pane_display_name(pane)),
      kFrameUnavailable));
}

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
  if (auto gate = check_station_activity(*shared_, "read the current pose", {StationActivity::ManualWindow}); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  auto reply = inner_.worker->submit(arm_job::ReadPositions{});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* positions = std::get_if<arm_reply::Positions>(&*reply)) return positions->counts;
  return std::unexpected(ArmError{arm_error::Internal{"the read job returned fewer than 6 joint counts"}});
}

std::expected<std::filesystem::path, CameraLinkError> Station::require_file_config() {
  std::lock_guard lock(mutex_);
  if (inner_.config.path) return *inner_.config.path;
  return std::unexpected(CameraLinkError::coded(
      StationConfigError{config_error::WriteFailed{
                             std::string(kInMemoryConfig),
                             "this config was not read from a file (from_toml_str), so there is no file to write back "
                             "to"}}
          .text(),
      kStationConfigCode));
}

}  // namespace station
