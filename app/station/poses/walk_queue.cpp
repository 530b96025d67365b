/*
 * Decides what a page's walk request does to the shared record's two slots, one walk in flight and
 * one waiting, and formats the outcome as text and JSON. enqueue_walk first asks walk_refuser
 * whether teaching, a manual window, a station joint walk or calibration holds the arm. Only then
 * does it start, queue, replace or ignore the walk. The caller must hold the shared lock across
 * the call.
 */
#include "app/station/poses/walk_queue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace station {
namespace {

// Teaching, the manual window and a station joint walk refuse; a walk of
// the queue itself does not; calibration refuses.
std::optional<StationActivity> walk_refuser(const StationSharedFields& fields) {
  // Order matters. A joint walk refuses even during a queue handoff. A handoff already running is
  // let through before the calibration checks, so later queue requests still pass while
  // calibration state is set.
  if (fields.state_code == kStateTeaching) return StationActivity::Teaching;
  if (fields.manual_deadline) return StationActivity::ManualWindow;
  if (fields.joint_walk_active) return StationActivity::HandoffOrWalk;
  if (fields.walk_handoff) return std::nullopt;
  if (fields.state_code == kStateCalibrating || fields.state_code == kStateComputing || fields.calibration_owner) {
    return StationActivity::Calibration;
  }
  return std::nullopt;
}

}  // namespace

std::string_view walk_request_name(WalkRequest request) {
  switch (request) {
    case WalkRequest::moving: return "moving";
    case WalkRequest::queued: return "queued";
    case WalkRequest::replaced: return "replaced";
    case WalkRequest::unchanged: return "unchanged";
    case WalkRequest::refused: return "refused";
  }
  // Reached only for a value outside the enumerators.
  return "refused";
}

WalkOutcome enqueue_walk(StationSharedFields& fields, QueuedWalk walk) {
  if (const auto owner = walk_refuser(fields)) {
    return {WalkRequest::refused, fmt::format("cannot walk here right now: {}", busy_reason(*owner))};
  }
  WalkRequest request = WalkRequest::unchanged;
  // When idle, a request equal to the waiting walk changes nothing; any other request goes
  // straight into flight.
  if (!fields.walk_in_flight) {
    if (!fields.walk_waiting || fields.walk_waiting->counts != walk.counts) {
      fields.walk_in_flight = std::move(walk);
      request = WalkRequest::moving;
    }
  } else if (fields.walk_in_flight->counts != walk.counts) {
    if (!fields.walk_waiting) {
      fields.walk_waiting = std::move(walk);
      request = WalkRequest::queued;
    } else if (fields.walk_waiting->counts != walk.counts) {
      fields.walk_waiting = std::move(walk);
      request = WalkRequest::replaced;
    }
  }
  // Handoff mirrors whether a walk is in flight, which is what lets walk_refuser accept the next
  // queue request.
  fields.walk_handoff = fields.walk_in_flight.has_value();
  return {request, {}};
}

std::string queued_walk_text(const QueuedWalk& walk) {
  const std::string counts = fmt::format("[{}]", fmt::join(walk.counts, ", "));
  // Label "home" with counts 1..6 gives "home ([1, 2, 3, 4, 5, 6])".
  return walk.label.empty() ? counts : fmt::format("{} ({})", walk.label, counts);
}

base::json::Value walk_request_json(std::string_view label, WalkRequest request, std::string_view reason) {
  base::json::Value out = base::json::Value::object();
  out["label"] = label;
  out["requested"] = walk_request_name(request);
  out["reason"] = reason;
  return out;
}

}  // namespace station
