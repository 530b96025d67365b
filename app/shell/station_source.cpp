/*
 * Implements the stub station source, the runtime's locked reads of its current source, the
 * placeholder opener and the reply envelopes. StationRuntime readers take slot_lock shared only
 * long enough to copy the shared_ptr and fields out, so a caller keeps using the source it got
 * even if the slot changes. open_station_unavailable reads the configuration for real but always
 * fails.
 */
#include "app/shell/station_source.h"

#include <mutex>

#include "app/station/config/config_location.h"
#include "app/station/config/station_config.h"

namespace shell {

// Always reports the arm as unavailable and simulated; status_json passes the evidence text
// through unchanged.
Capability StubSource::capability() const {
  return Capability{
      .available = false,
      .simulated = true,
      .evidence = "Kelmor is not verified on real hardware: not one level of V1\u2013V5 in design \u00a713 has run "
                  "(the user decided to write code first), so the arm is reported as \"unavailable/simulated\"; a "
                  "compiling bridge and passing unit tests are not capability evidence",
  };
}

// Always fails with code "source_unavailable"; no hardware is touched.
std::expected<std::string, CameraLinkError> StubSource::probe_arm() {
  return std::unexpected(CameraLinkError{
      .code = "source_unavailable",
      .message = "This source has no arm to probe: the stub source touches no hardware, so there is no online "
                 "evidence",
  });
}

// The copied shared_ptr keeps the source alive after the lock is released.
std::shared_ptr<StationSource> StationRuntime::current_source() const {
  std::shared_lock lock(slot_lock);
  return slot.source;
}

std::optional<std::filesystem::path> StationRuntime::current_config_path() const {
  std::shared_lock lock(slot_lock);
  return slot.source ? slot.source->config_path() : std::nullopt;
}

// The source is copied under the lock and capability() is called after it is released, so that
// call never runs while slot_lock is held. The null "capability" set first fixes that key's place
// before "reason" in the ordered output.
base::json::Ordered StationRuntime::status_json() const {
  std::shared_ptr<StationSource> source;
  base::json::Ordered out;
  {
    std::shared_lock lock(slot_lock);
    source = slot.source;
    out["source"] = slot.label;
    out["capability"] = nullptr;
    if (slot.reason) {
      base::json::Ordered reason;
      reason["code"] = slot.reason->code;
      reason["message"] = slot.reason->message;
      out["reason"] = std::move(reason);
    } else {
      out["reason"] = nullptr;
    }
  }
  // Without a source the default Capability is reported: not available, simulated, and empty
  // evidence.
  const Capability capability = source ? source->capability() : Capability{};
  base::json::Ordered cap;
  cap["available"] = capability.available;
  cap["simulated"] = capability.simulated;
  cap["evidence"] = capability.evidence;
  out["capability"] = std::move(cap);
  return out;
}

std::expected<std::shared_ptr<StationSource>, SourceReason> open_station_unavailable(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink>) {
  auto config = station::read_station_config(config_path);
  // A configuration error's text becomes the message, with the station configuration code.
  if (!config) return std::unexpected(SourceReason{config.error().text(), std::string(station::kStationConfigCode)});
  // Even a valid configuration ends in an error, naming the path that was checked.
  return std::unexpected(SourceReason{
      .message = "the station controller is not available in this build (configuration " +
                 station::path_text(config_path) + " is valid)",
      .code = "NOT_AVAILABLE_IN_THIS_BUILD",
  });
}

base::json::Ordered station_reply_ok(base::json::Ordered result) {
  base::json::Ordered out;
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

// Both views are copied into owned strings before being stored.
base::json::Ordered station_reply_error(std::string_view code, std::string_view error) {
  base::json::Ordered out;
  out["ok"] = false;
  out["code"] = std::string(code);
  out["error"] = std::string(error);
  return out;
}

}  // namespace shell
