#pragma once
// StationRuntime: the one current station source, with its label and reason,
// and the serial port chosen in the station screen. Registered once as
// managed state; start-up and configuration loading replace the source.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/station/source/station_source.h"
#include "base/json.h"

namespace station {

inline constexpr std::string_view kStationLabel = "station";
inline constexpr std::string_view kStubLabel = "stub";

struct StationSlot {
  std::shared_ptr<StationSource> source;
  std::string label;  // "station" or "stub"
  std::optional<SourceReason> reason;
};

class StationRuntime {
 public:
  StationRuntime(std::shared_ptr<StationSource> source, std::string label, std::optional<SourceReason> reason,
                 std::filesystem::path tty_class_dir = "/sys/class/tty");

  // Replaces the whole slot. The replaced source is let go after the lock
  // is released, so a station's release never runs under it.
  void install_source(std::shared_ptr<StationSource> source, std::string label, std::optional<SourceReason> reason);

  // The label and reason under the lock; the capability asked afterwards.
  StationStatus status() const;
  // {"source", "capability": {"available", "simulated", "evidence"},
  // "reason": {"code", "message"} | null}, in this order.
  base::json::Ordered status_json() const;

  std::shared_ptr<StationSource> current_source() const;
  // The current source's configuration file. The only source operation run
  // under the slot lock.
  std::optional<std::filesystem::path> current_config_path() const;

  // Memory only: never written to the configuration file.
  std::optional<std::string> chosen_port() const;
  void choose_port(std::string path);

  // Where the serial ports are listed; tests point it at a fake tree.
  const std::filesystem::path& tty_class_dir() const { return tty_class_dir_; }

  // Held by a configuration load from start to end: loads run one at a time.
  std::mutex& load_lock() { return load_lock_; }

 private:
  mutable std::shared_mutex slot_lock_;
  StationSlot slot_;
  mutable std::shared_mutex port_lock_;
  std::optional<std::string> chosen_port_;
  const std::filesystem::path tty_class_dir_;
  std::mutex load_lock_;
};

inline std::optional<std::filesystem::path> current_station_config_path(const StationRuntime& runtime) {
  return runtime.current_config_path();
}

// The status with its keys in byte order at every level (the form a
// successful configuration load carries).
base::json::Value station_status_value(const StationStatus& status);

}  // namespace station
