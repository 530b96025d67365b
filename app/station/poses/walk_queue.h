#pragma once
// The station's walk queue: one walk in flight and one waiting, in the
// shared record, through which the page asks the arm to drive to a pose.

#include <string>
#include <string_view>

#include "app/station/arm/station_shared.h"
#include "base/json.h"

namespace station {

enum class WalkRequest : std::uint8_t { moving = 0, queued = 1, replaced = 2, unchanged = 3, refused = 4 };

std::string_view walk_request_name(WalkRequest request);

struct WalkOutcome {
  WalkRequest request = WalkRequest::unchanged;
  std::string reason;  // the refusal text
};

// Decides and changes the queue. The caller holds the shared lock and wakes
// the walk thread for moving, queued and replaced.
WalkOutcome enqueue_walk(StationSharedFields& fields, QueuedWalk walk);

// "{label} ([a, b, c, d, e, f])", or the counts alone for an empty label.
std::string queued_walk_text(const QueuedWalk& walk);

// {"label","requested","reason"}
base::json::Value walk_request_json(std::string_view label, WalkRequest request, std::string_view reason);

}  // namespace station
