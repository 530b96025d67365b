// The gate table: every gated operation against every owner, with the
// exact refusal texts; and the two logs' limits.

#include "app/station/state/gates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/station/state/station_log.h"

namespace station {
namespace {

using A = StationActivity;

// One gated operation: the text spliced into the refusal, and the owners other than Nobody that
// may still proceed.
struct Operation {
  std::string_view text;
  std::initializer_list<StationActivity> allowed;
};

// A plain array, not a vector: each `allowed` list's backing array lives only
// as long as the Operation it first initialises, and a vector would copy the
// lists out of temporaries that die at the end of its initialisation.
const Operation kOperations[]{
    {"read the current pose", {A::ManualWindow}},
    {"return to the safe pose", {}},
    {"release torque", {}},
    {"lock torque", {A::ManualWindow}},
    {"move a joint", {}},
    {"start calibration", {}},
    {"send the calibration pose", {A::Calibration}},
};

// One arrangement of shared fields, the owner station_activity must derive from it, and the busy
// reason expected for that owner.
struct OwnerCase {
  std::string name;
  std::function<void(StationSharedFields&)> set;
  StationActivity owner;
  std::string reason;
};

const std::string kCalibrating =
    "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)";
const std::string kManual =
    "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe pose) or "
    "wait for the automatic retract";
const std::string kHandoff = "The arm is in use by this window (handoff or walk in progress); it resumes shortly";
const std::string kTeaching = "Teaching: the arm is owned by the teaching session (it resumes when teaching ends)";

// The manual cases share one deadline ten minutes ahead of now. Paired flags check precedence:
// teaching outranks a manual deadline, a manual deadline outranks a walk handoff, and state codes
// 4 or 5 on their own count as nobody.
std::vector<OwnerCase> owners() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  return {
      {"idle", [](auto&) {}, A::Nobody, ""},
      {"teaching", [](auto& f) { f.state_code = 3; }, A::Teaching, kTeaching},
      {"teaching over manual", [=](auto& f) { f.state_code = 3; f.manual_deadline = deadline; }, A::Teaching, kTeaching},
      {"manual window", [=](auto& f) { f.state_code = 4; f.manual_deadline = deadline; }, A::ManualWindow, kManual},
      {"manual over walk", [=](auto& f) { f.manual_deadline = deadline; f.walk_handoff = true; }, A::ManualWindow, kManual},
      {"hand-off", [](auto& f) { f.walk_handoff = true; }, A::HandoffOrWalk, kHandoff},
      {"joint walk", [](auto& f) { f.joint_walk_active = true; }, A::HandoffOrWalk, kHandoff},
      {"calibrating", [](auto& f) { f.state_code = 1; }, A::Calibration, kCalibrating},
      {"computing", [](auto& f) { f.state_code = 2; }, A::Calibration, kCalibrating},
      {"calibration flag", [](auto& f) { f.calibration_owner = true; }, A::Calibration, kCalibrating},
      {"stale manual", [](auto& f) { f.state_code = 4; }, A::Nobody, ""},
      {"stale error", [](auto& f) { f.state_code = 5; }, A::Nobody, ""},
  };
}

// Each owner case gets a fresh StationShared, and the expected verdict is recomputed with the
// gate's own rule, so every refusal's text, code, owner byte and reply are checked against the
// table.
TEST(StationGates, EveryOperationAgainstEveryOwner) {
  for (const OwnerCase& owner : owners()) {
    StationShared shared;
    owner.set(shared.fields);
    EXPECT_EQ(station_activity(shared), owner.owner) << owner.name;
    EXPECT_EQ(arm_busy_reason(shared), owner.reason) << owner.name;
    for (const Operation& operation : kOperations) {
      const auto gate = check_station_activity(shared, operation.text, operation.allowed);
      const bool allowed = owner.owner == A::Nobody ||
                           std::find(operation.allowed.begin(), operation.allowed.end(), owner.owner) !=
                               operation.allowed.end();
      ASSERT_EQ(gate.has_value(), allowed) << owner.name << " / " << operation.text;
      if (allowed) continue;
      // The refusal joins the operation text and the owner's reason, e.g. "cannot move a joint
      // right now: Teaching: ...".
      EXPECT_EQ(gate.error().text(), "cannot " + std::string(operation.text) + " right now: " + owner.reason);
      EXPECT_EQ(gate.error().code(), "arm_busy");
      EXPECT_EQ(gate.error().as<arm_error::Busy>().owner, static_cast<std::uint8_t>(owner.owner));
      const CameraLinkError reply = arm_error_reply(gate.error());
      EXPECT_EQ(reply.code(), "arm_busy");
      EXPECT_EQ(reply.message(), gate.error().text());
      // The reply carries no detail, only the arm error's message and code.
      EXPECT_EQ(reply.detail_text()->has_value(), false);
    }
  }
}

// arm_busy_error reads the reason through the activity; the calibration flag alone is enough to
// select the calibration text.
TEST(StationGates, TheConfigurationEditRefusal) {
  StationShared shared;
  shared.fields.calibration_owner = true;
  const CameraLinkError error = arm_busy_error(shared, "add pose");
  EXPECT_EQ(error.message(), "cannot add pose right now: " + kCalibrating);
  EXPECT_EQ(error.code(), "arm_busy");
}

// The shared log keeps 500 lines and StationLog keeps 100; one push past each limit must drop
// exactly the first line. The shared log is read under the station mutex.
TEST(StationLogs, TheOldestLineGoesWhenFull) {
  StationShared shared;
  for (int i = 1; i <= 501; ++i) shared.push_log("line " + std::to_string(i));
  {
    std::lock_guard lock(shared.mutex);
    ASSERT_EQ(shared.fields.log.lines().size(), 500u);
    EXPECT_EQ(shared.fields.log.lines().front(), "line 2");
    EXPECT_EQ(shared.fields.log.lines().back(), "line 501");
  }
  StationLog log;
  for (int i = 1; i <= 101; ++i) log.push("entry " + std::to_string(i));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "entry 2");
  EXPECT_EQ(lines.back(), "entry 101");
}

TEST(StationGates, JointReadout) {
  EXPECT_EQ(format_joint_readout({2048, -1, 0, 4095, 12, 1200}),
            "Joint 1=2048 Joint 2=-1 Joint 3=0 Joint 4=4095 Joint 5=12 Joint 6=1200");
}

// The predicate wait covers both orders of thread start and request: a waiter already blocked
// needs the notification, while a late one sees the flag already set.
TEST(StationGates, TheStopRequestWakesWaiters) {
  StationShared shared;
  std::jthread waiter([&] {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.fields.stop_requested; });
  });
  request_run_stop(shared);
  waiter.join();
  EXPECT_TRUE(shared.fields.stop_requested);
}

}  // namespace
}  // namespace station
