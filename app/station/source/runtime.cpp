/*
 * Holds the one current station source, with its label and reason, in a slot behind a
 * reader/writer lock, and the UI-chosen serial port behind a second, separate lock. install_source
 * swaps the whole slot at once, so readers never see a new source paired with an old label or
 * reason. status copies the label, reason and a source handle under the shared lock, then asks the
 * source for its capability. status_json and station_status_value both turn a status into the same
 * three keys.
 */
#include "app/station/source/runtime.h"

#include <mutex>

namespace station {

StationRuntime::StationRuntime(std::shared_ptr<StationSource> source, std::string label,
                               std::optional<SourceReason> reason, std::filesystem::path tty_class_dir)
    : slot_{std::move(source), std::move(label), std::move(reason)}, tty_class_dir_(std::move(tty_class_dir)) {}

void StationRuntime::install_source(std::shared_ptr<StationSource> source, std::string label,
                                    std::optional<SourceReason> reason) {
  // The new slot is built before the lock is taken, so the lock covers only the swap.
  StationSlot replaced{std::move(source), std::move(label), std::move(reason)};
  {
    std::unique_lock lock(slot_lock_);
    // Swapping rather than assigning leaves the previous slot in `replaced`, so its source is
    // destroyed at scope end and not inside the lock block.
    std::swap(slot_, replaced);
  }
  // `replaced` goes here, with no lock held.
}

StationStatus StationRuntime::status() const {
  // Copying the shared_ptr keeps the source alive after the lock is dropped, even if
  // install_source replaces it meanwhile.
  std::shared_ptr<StationSource> source;
  StationStatus out;
  {
    std::shared_lock lock(slot_lock_);
    source = slot_.source;
    out.source = slot_.label;
    out.reason = slot_.reason;
  }
  // With no source installed, the capability stays default-constructed.
  if (source) out.capability = source->capability();
  return out;
}

base::json::Ordered StationRuntime::status_json() const {
  const StationStatus status = this->status();
  base::json::Ordered out;
  out["source"] = status.source;
  base::json::Ordered capability;
  capability["available"] = status.capability.available;
  capability["simulated"] = status.capability.simulated;
  capability["evidence"] = status.capability.evidence;
  out["capability"] = std::move(capability);
  if (status.reason) {
    base::json::Ordered reason;
    reason["code"] = status.reason->code;
    reason["message"] = status.reason->message;
    out["reason"] = std::move(reason);
  } else {
    // Reason is written as an explicit null, so the key is always present.
    out["reason"] = nullptr;
  }
  return out;
}

base::json::Value station_status_value(const StationStatus& status) {
  base::json::Value out = base::json::Value::object();
  out["source"] = status.source;
  out["capability"] = {{"available", status.capability.available},
                       {"simulated", status.capability.simulated},
                       {"evidence", status.capability.evidence}};
  out["reason"] = status.reason
                      ? base::json::Value{{"code", status.reason->code}, {"message", status.reason->message}}
                      : base::json::Value(nullptr);
  return out;
}

std::shared_ptr<StationSource> StationRuntime::current_source() const {
  std::shared_lock lock(slot_lock_);
  return slot_.source;
}

std::optional<std::filesystem::path> StationRuntime::current_config_path() const {
  std::shared_lock lock(slot_lock_);
  // With no source installed this yields no path, without calling into anything.
  return slot_.source ? slot_.source->config_path() : std::nullopt;
}

std::optional<std::string> StationRuntime::chosen_port() const {
  // A separate lock, so reading or choosing a port never waits on a source swap.
  std::shared_lock lock(port_lock_);
  return chosen_port_;
}

void StationRuntime::choose_port(std::string path) {
  std::unique_lock lock(port_lock_);
  chosen_port_ = std::move(path);
}

}  // namespace station
