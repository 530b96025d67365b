#pragma once
// The "station-walk" thread: walks the arm to edited pose cells, one queued
// walk at a time, through the arm worker, yielding to whoever else owns the
// arm.

#include <expected>
#include <memory>
#include <thread>

#include "app/station/arm/arm_job.h"
#include "app/station/arm/arm_worker.h"
#include "app/station/arm/station_shared.h"
#include "base/os_error.h"

namespace station {

// Runs until the shared stop flag is set. `edit_params` are the move
// parameters of edited cells; each walk's counts become the target.
void walk_thread_main(StationShared& shared, ArmWorker& worker, const MoveParams& edit_params);

// Starts the thread; its owner requests the stop and joins it.
std::expected<std::jthread, base::OsError> start_walk_thread(std::shared_ptr<StationShared> shared,
                                                             std::shared_ptr<ArmWorker> worker, MoveParams edit_params);

}  // namespace station
