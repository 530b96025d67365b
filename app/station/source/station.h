#pragma once
// Station: the real station source. It owns the arm's serial port through
// the "station-arm" worker, the "station-walk" thread, the state it shares
// with them, the pose table and its own log. Releasing the last handle asks
// everything to stop and never waits for a thread.

#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/station/arm/arm_worker.h"
#include "app/station/arm/station_shared.h"
#include "app/station/config/pose_table.h"
#include "app/station/config/station_config.h"
#include "app/station/poses/pose_cell.h"
#include "app/station/poses/walk_queue.h"
#include "app/station/source/run_records.h"
#include "app/station/source/station_source.h"
#include "app/station/source/upload.h"
#include "app/station/state/station_log.h"
#include "app/station/arm/arm_job.h"
#include "app/station/transport/serial_syscalls.h"
#include "base/os_error.h"

namespace station {

using WorkerStarter = std::function<std::expected<std::shared_ptr<ArmWorker>, ArmError>(
    SerialTransport transport, std::shared_ptr<const StationClock> clock)>;

// Starts the "station-walk" thread over the shared state and the worker.
using WalkStarter = std::function<std::expected<std::jthread, base::OsError>(
    std::shared_ptr<StationShared> shared, std::shared_ptr<ArmWorker> worker, MoveParams edit_params)>;

// Starts the "station-run" thread with the plan once the station owns the
// arm for calibration. None: this build cannot run a calibration, and the
// run start refuses before it takes the arm.
using RunStarter = std::function<void(RunControl& control, RunPlan plan, std::shared_ptr<CameraLink> camera)>;

// What a station is built over; the system's own in the product.
struct StationServices {
  std::filesystem::path tty_class_dir = "/sys/class/tty";
  std::shared_ptr<const StationClock> clock;  // none: the system clock
  SerialSyscalls* syscalls = nullptr;         // none: the real calls
  WorkerStarter start_worker;                 // none: start_arm_worker
  WalkStarter start_walk;                     // none: start_walk_thread
  std::FILE* console = stderr;
  RunStarter start_run;
  // None: the board deployer over ssh and scp with the fixed settings.
  std::shared_ptr<const deploy::Deployer> deployer;
};

class Station final : public StationSource {
 public:
  // Reads the configuration, chooses and opens the port, starts both
  // threads. Failures are a reason with its code.
  static std::expected<std::shared_ptr<Station>, SourceReason> open(const std::filesystem::path& config_path,
                                                                    std::shared_ptr<CameraLink> camera,
                                                                    const std::optional<std::string>& chosen_port,
                                                                    const StationServices& services = {});
  // The same from a configuration already read (from a file or from text).
  static std::expected<std::shared_ptr<Station>, SourceReason> open_config(
      StationConfig config, std::shared_ptr<CameraLink> camera, const std::optional<std::string>& chosen_port,
      const StationServices& services = {});

  // Asks the walk thread to stop and lets go of the worker and the walk
  // thread without waiting for either.
  ~Station() override;

  std::shared_ptr<CameraLink> camera_link() const override { return camera_; }
  StationSnapshot snapshot() override;
  std::expected<base::json::Value, CameraLinkError> command(StationCommand command,
                                                            const base::json::Value& args) override;
  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override;
  Capability capability() const override;
  std::expected<std::string, CameraLinkError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() const override;

  // The owner of the arm right now.
  StationActivity activity();
  // The arm's joint counts from the controller's cache. Callers hold the
  // station mutex.
  std::expected<JointCounts, ArmError> read_arm_pose();
  // The manual teaching window as the snapshot shows it.
  ManualWindow manual_window();
  // Past the window's deadline, locks and parks the arm before anything
  // else moves it. Callers hold the station mutex.
  std::expected<void, ArmError> check_manual_window_limit();
  // Walks to the safe pose, then releases every servo and opens the window.
  std::expected<void, ArmError> release_torque();
  // Locks every servo and walks back to the safe pose, closing the window.
  std::expected<void, ArmError> lock_torque();
  // One joint walk through the worker, with the joint-walk flag up meanwhile.
  std::expected<WalkReport, ArmError> run_joint_walk(std::string label, const JointCounts& target, MoveMode mode,
                                                     std::uint16_t speed, std::uint16_t time_ms);

  // Writes one pose cell from the operator's text, re-reads the
  // configuration and refreshes the pose table.
  std::expected<PoseCellEdit, CameraLinkError> edit_pose_cell(const std::string& movement, const std::string& pose,
                                                              std::uint8_t axis, std::string_view text);
  // Asks the walk thread to drive to `counts`; wakes it when the queue changed.
  WalkOutcome queue_walk(std::string label, const JointCounts& counts);
  // The pose table's row counts for movement.pose, under its read lock.
  std::optional<JointCounts> find_row_counts(std::string_view movement, std::string_view pose);
  // The pose table with its read guard; the table is valid while the guard
  // is held.
  struct PoseTableRead {
    std::shared_lock<std::shared_mutex> guard;
    const StationPoses& table;
  };
  PoseTableRead read_pose_table();

  // Which walk a joint move uses: mode 2 is the configured walk mode.
  enum class JointWalkMode : std::uint8_t { exact = 0, sync = 1, configured = 2 };
  // One joint walk after the window's limit and the activity gate; without
  // a given speed, move_speed. Callers hold the station mutex.
  std::expected<WalkReport, ArmError> move_joint(std::string label, const JointCounts& target, JointWalkMode mode,
                                                 bool use_given_speed, std::uint16_t speed);

  // Re-reads the configuration under the station mutex and, when that
  // worked, rebuilds the pose table. True when the configuration was re-read.
  bool rebuild_pose_table();

  // Re-reads the configuration after a write-back, unless a calibration run
  // owns the arm, and hands the walk thread its new parameters. Callers hold
  // the station mutex. True when the new configuration is in force.
  bool reload_config();

  // The configuration's file, or the station_config refusal of a write-back
  // to a configuration read from text.
  std::expected<std::filesystem::path, CameraLinkError> require_file_config();
  void log(std::string line) { log_.push(std::move(line)); }
  std::vector<std::string> log_lines() const { return log_.lines(); }

  // What a next station on this arm waits for before its first open: this
  // worker's port closing, at most the time-out of the configuration in
  // force plus 3 s, or of the running cell walk when that one is longer.
  struct PortWait {
    std::shared_ptr<PortRelease> release;
    std::chrono::nanoseconds limit{};
  };
  PortWait port_wait() const;
  // Teaching step or run start of `start` and `continue` (label "Start
  // calibration" or "Continue calibration").
  std::expected<base::json::Value, CameraLinkError> start_calibration(std::string_view label,
                                                                      const std::vector<std::string>& skip_poses,
                                                                      bool auto_mode, bool teach, bool auto_upload);
  // Takes the arm for calibration: state 1 and the owner flag.
  std::expected<void, CameraLinkError> begin_run();
  // Ends a run: drops queued walks, parks, hands the arm back (also when the
  // park fails). Takes the station mutex.
  std::expected<void, ArmError> finish_run();
  // One joint walk of a calibration run, under the station mutex. A stop
  // seen there sends nothing (none): `stop` may already have parked and
  // handed the arm back. A run that no longer owns the arm gets the busy
  // error.
  std::expected<std::optional<WalkReport>, ArmError> send_calibration_pose(std::string label,
                                                                           const JointCounts& counts,
                                                                           const MoveParams& walk_settings,
                                                                           std::uint16_t move_speed,
                                                                           const std::atomic<bool>& cancel_requested);
  // Marks the start of a run's computation: state 2 while calibration still
  // owns the arm, else the busy error.
  std::expected<void, ArmError> claim_compute_stage();
  std::shared_ptr<const StationClock> clock() const { return inner_.clock; }
  RunStatus run_status() const { return run_.status->copy(); }
  std::optional<RunResult> last_run_result() const { return run_.result->copy(); }
  RunControl& run_control() { return run_; }
  void push_log_line(std::string_view text) { log(std::string(text)); }

  // The board upload of the last run's package, or a backup copied back.
  std::expected<base::json::Value, CameraLinkError> upload_calibration(deploy::DeployRequest request);
  DeployStatus& deploy_status() { return *deploy_status_; }

  StationShared& shared() { return *shared_; }
  const std::string& config_path_text() const { return config_path_text_; }
  bool has_walk_thread() const { return walk_thread_.has_value(); }

 private:
  struct Inner {
    StationConfig config;
    std::shared_ptr<ArmWorker> worker;
    std::shared_ptr<const StationClock> clock;
  };

  Station() = default;

  // The command bodies; each takes the station mutex as it needs.
  std::expected<base::json::Value, CameraLinkError> view_command(StationCommand command, const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> torque_command(StationCommand command);
  std::expected<base::json::Value, CameraLinkError> safe_command();
  std::expected<base::json::Value, CameraLinkError> move_joint_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> read_pose_command();
  std::expected<base::json::Value, CameraLinkError> set_move_speed_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> clone_movement_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> delete_pose_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> add_pose_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> set_axis_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> nudge_to_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> start_command(StationCommand command,
                                                                  const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> deploy_command(const base::json::Value& args);
  std::expected<base::json::Value, CameraLinkError> stop_command();
  std::expected<base::json::Value, CameraLinkError> teach_step(std::string_view label, bool auto_mode);
  std::expected<base::json::Value, CameraLinkError> start_run(std::string_view label,
                                                              const std::vector<std::string>& skip_poses,
                                                              bool auto_mode, bool auto_upload);
  // The cell edit under the station mutex, held by the caller.
  std::expected<PoseCellEdit, CameraLinkError> edit_pose_cell_locked(const std::string& movement,
                                                                     const std::string& pose, std::uint8_t axis,
                                                                     std::string_view text);
  // rebuild_pose_table with the station mutex held by the caller.
  bool rebuild_pose_table_locked();
  // The refusal of a configuration edit while anyone owns the arm.
  std::optional<CameraLinkError> refuse_while_owned(std::string_view operation);
  CameraLinkError device_refusal();

  std::string config_path_text_;
  std::optional<std::filesystem::path> config_file_;
  std::shared_ptr<StationShared> shared_;
  std::mutex mutex_;  // the station mutex: taken before the shared and pose-table locks
  Inner inner_;
  std::optional<std::jthread> walk_thread_;
  std::shared_mutex poses_lock_;
  StationPoses poses_;
  ViewSettings view_;
  StationLog log_;
  std::shared_ptr<CameraLink> camera_;
  std::shared_ptr<PortRelease> port_release_;
  // Read by a load without the station mutex, which a long walk holds.
  std::atomic<std::chrono::nanoseconds> port_wait_limit_{};
  RunControl run_;
  RunStarter start_run_;
  std::shared_ptr<const deploy::Deployer> deployer_;
  std::shared_ptr<DeployStatus> deploy_status_ = std::make_shared<DeployStatus>();
};

// The move parameters of edited-cell walks: the configured walk mode,
// move_speed and park_time_ms, the joint limits, settle and time-out.
MoveParams edit_walk_params(const StationConfig& config);

// The safe pose's move: park_counts in the park mode at park_speed and
// park_time_ms.
MoveParams park_params(const StationConfig& config);

// How long a load waits for this arm's port to close: the worker's longest
// wait after a send, then 3 s for the close itself.
std::chrono::nanoseconds port_wait_limit(const StationConfig& config);
std::chrono::nanoseconds port_wait_limit(std::chrono::nanoseconds wait_cap);

}  // namespace station
