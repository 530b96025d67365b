#pragma once
// StationSnapshot: everything the station screen draws, as one record. A
// source fills it; the snapshot command writes it as JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The shared state code with its texts: 0 IDLE, 1 RUNNING, 2 COMPUTING,
// 3 TEACHING, 4 MANUAL, 5 ERROR.
struct StationState {
  std::uint8_t code = 0;
  std::string_view state() const;
  std::string_view label() const;
};

enum class PrimaryAction : std::uint8_t { start = 0, continue_run = 1, wait = 2 };
// "start", "continue", "wait".
std::string_view primary_action_text(PrimaryAction action);

// The manual teaching window as the snapshot shows it.
struct ManualWindow {
  bool released = false;
  std::optional<std::uint64_t> seconds_left;
  bool pending = false;
};

struct SnapshotPoseRow {
  std::string movement;
  std::string pose;
  std::array<std::int16_t, 6> cells{};
  std::string status;
  bool running = false;
};

struct PaneState {
  bool available = false;
  std::optional<std::string> reason;
};

struct StationSnapshot {
  std::string state;
  std::string state_label;
  struct Primary {
    PrimaryAction action = PrimaryAction::start;
    std::string label;
    bool enabled = false;
  } primary;
  std::string progress;
  std::string message;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string label;
  std::string movement;
  std::string pose;
  std::uint64_t captured = 0;
  struct Result {
    bool ok = false;
    std::string line;
    std::string run_dir;
  } result;
  struct Deploy {
    std::string state;
    std::string line;
  } deploy;
  struct Speed {
    std::uint16_t move_speed = 0;
    std::uint16_t park_speed = 0;
    std::uint16_t park_time_ms = 0;
    std::uint16_t exact_speed = 0;
  } speed;
  struct Device {
    std::string line;
    std::optional<std::string> readiness;
  } device;
  std::string readout;
  std::vector<std::string> log;
  struct Panes {
    PaneState left;
    PaneState right;
    PaneState depth;
  } panes;
  struct View {
    bool mode = false;  // true: depth, false: stereo pair
    bool pair = false;
    bool depth = false;
  } view;
  ManualWindow manual;
  std::vector<SnapshotPoseRow> poses;
};

}  // namespace station
