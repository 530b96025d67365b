#pragma once
// A simulated arm on its pty with the rig's camera world watching it: the
// pair every whole-station test starts from.

#include <cstdlib>
#include <memory>

#include "tools/sim_arm/sim_arm.h"
#include "tools/station_rig/station_rig.h"

namespace station_rig {

struct ArmAndRig {
  // `arm_clock`: the time the arm's moves run on (a manual clock lets a test
  // pace a travel).
  explicit ArmAndRig(const base::Clock* arm_clock = &base::system_clock()) {
    auto started = sim_arm::SimArm::start({.clock = arm_clock});
    if (!started) std::abort();  // a test machine without ptys cannot run these at all
    arm = std::move(*started);
    rig = StationRig::start(*arm);
  }
  std::unique_ptr<sim_arm::SimArm> arm;
  std::unique_ptr<StationRig> rig;
};

}  // namespace station_rig
