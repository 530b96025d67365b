// The device monitor over the simulated world: what each kind of change
// reports, what must report nothing, and stopping it from every side.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "monitor_fixture.h"
#include "sim/camera.h"

namespace kvz::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The quiet time in which a stopped monitor would have made several passes.
constexpr auto kQuiet = std::chrono::milliseconds(10 * kIntervalMs);

// Ignores all its arguments; used where only the status of installing a callback matters.
void noop_callback(const kvz_device_info*, size_t, const kvz_device_info*, size_t, void*) {}

// The null-context check comes first: even interval 0 with a null callback, which a real context
// accepts as a stop, is refused as a null context.
TEST_F(MonitorTest, ArgumentChecksInOrder) {
  world.plug_default_camera(kSerialA);
  ContextPtr context = make_context();
  expect_all_refused({
      {"null context", [] { return kvz_context_set_device_changed_callback(nullptr, 250, noop_callback, nullptr); },
       1, "context is null"},
      {"null context and callback", [] { return kvz_context_set_device_changed_callback(nullptr, 0, nullptr, nullptr); },
       1, "context is null"},
      {"interval of 19 ms",
       [&] { return kvz_context_set_device_changed_callback(context.get(), 19, noop_callback, nullptr); }, 1,
       "device monitor interval must be at least 20 ms"},
  });
  // Stopping succeeds when no monitor runs; 20 ms, the smallest allowed interval, starts one, and
  // the last call stops it again.
  EXPECT_EQ(kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr), KVZ_STATUS_OK);
  EXPECT_EQ(kvz_context_set_device_changed_callback(context.get(), 20, noop_callback, nullptr), KVZ_STATUS_OK);
  EXPECT_EQ(kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr), KVZ_STATUS_OK);
}

// Camera A stays plugged throughout, so each report names only B: first as removed, then as added.
TEST_F(MonitorTest, UnplugAndReplugOfOneOfTwoCameras) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  Recorder recorder;
  ContextPtr context = make_context();
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  world.unplug(b);
  ASSERT_TRUE(recorder.wait_for(1));
  // Expects the context's list to have changed by the time the report is seen.
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 1u);
  world.plug(b);
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 2u);

  const std::vector<Report> reports = recorder.reports();
  // Exactly two: no report may mention A, whose record never changed.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0].removed_serials(), ElementsAre(kSerialB));
  EXPECT_THAT(reports[0].added, IsEmpty());
  EXPECT_THAT(reports[1].removed, IsEmpty());
  EXPECT_THAT(reports[1].added_serials(), ElementsAre(kSerialB));
  // Every record in either array must carry this build's struct size, ABI version and the vendor
  // control transport.
  for (const Report& report : reports) {
    EXPECT_TRUE(report.null_when_empty);
    for (const auto* infos : {&report.removed, &report.added})
      for (const kvz_device_info& info : *infos) {
        EXPECT_EQ(info.struct_size, sizeof(kvz_device_info));
        EXPECT_EQ(info.abi_version, KVZ_ABI_VERSION);
        EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UVC_VENDOR);
      }
  }
}

TEST_F(MonitorTest, CamerasPresentAtStartAreNotReported) {
  world.plug_default_camera(kSerialA);
  Recorder recorder;
  ContextPtr context = make_context();
  // opens_per_pass enumerates in a second, short-lived context; this happens before the monitor
  // starts, so those opens are not mistaken for monitor passes.
  const std::uint64_t per_pass = opens_per_pass();
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);
  // Waits for (3 + 1) × per_pass further opens, that is, three whole passes finished after the
  // start, and expects none of them to report the camera that was already present.
  ASSERT_TRUE(wait_for_passes(3, per_pass));
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(MonitorTest, ProfileListChangeIsReportedInBothArrays) {
  const sim::CameraId a = world.plug_default_camera(kSerialA);
  Recorder recorder;
  ContextPtr context = make_context();
  const std::uint64_t per_pass = opens_per_pass();
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  // A firmware update that adds a depth mode.
  world.update(a, [](sim::CameraConfig& config) {
    // Inserts a 320×200 size ahead of the first size of the first format of the first function,
    // changing the camera's profile list while its serial stays the same.
    sim::FrameSizes& sizes = config.functions.at(0).formats.at(0).sizes;
    sim::SizeConfig extra = sizes.discrete.at(0);
    extra.width = 320;
    extra.height = 200;
    sizes.discrete.insert(sizes.discrete.begin(), extra);
  });
  ASSERT_TRUE(recorder.wait_for(1));
  // Two further passes after the report must add none: once the list has settled, the change is
  // not reported again.
  ASSERT_TRUE(wait_for_passes(2, per_pass));
  const std::vector<Report> reports = recorder.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].removed_serials(), ElementsAre(kSerialA));
  EXPECT_THAT(reports[0].added_serials(), ElementsAre(kSerialA));
}

// A board whose service comes up after the camera was plugged: the first
// passes probe without vendor control, each failing its own way (so the
// per-profile probe texts differ from pass to pass), then control answers.
TEST_F(MonitorTest, VendorControlComingUpLateGivesExactlyOneReport) {
  const sim::CameraId a = world.plug_default_camera(kSerialA);
  // Control fails from the plug on, so the first enumeration records the transport as unavailable.
  world.update(a, [](sim::CameraConfig& config) { config.control.error = EPROTO; });
  Recorder recorder;
  ContextPtr context = make_context();
  auto info = blank_record<kvz_device_info>();
  ASSERT_EQ(kvz_context_get_device_info(context.get(), 0, &info), KVZ_STATUS_OK);
  ASSERT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UNAVAILABLE);
  // Measured while control still fails, since the open count per pass is taken for the camera as
  // it is now.
  const std::uint64_t per_pass = opens_per_pass();
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  // Each failure first resets the control knobs with c = {}, so exactly one kind of failure is
  // active at a time.
  const std::vector<std::function<void(sim::ControlKnobs&)>> failures = {
      [](sim::ControlKnobs& c) { c = {}; c.open_error = EACCES; },
      [](sim::ControlKnobs& c) { c = {}; c.error = ENOTTY; },
      [](sim::ControlKnobs& c) { c = {}; c.stall_always = true; },
      [](sim::ControlKnobs& c) { c = {}; c.error = EPROTO; },
  };
  // Two passes per kind of failure; the count below expects the different failure kinds to produce
  // no report.
  for (const auto& failure : failures) {
    world.update(a, [&](sim::CameraConfig& config) { failure(config.control); });
    ASSERT_TRUE(wait_for_passes(2, per_pass));
  }
  EXPECT_EQ(recorder.count(), 0u);

  // Default knobs make vendor control answer again.
  world.update(a, [](sim::CameraConfig& config) { config.control = {}; });
  ASSERT_TRUE(recorder.wait_for(1));
  // Three more passes confirm that the recovery gives one report, not one per pass.
  ASSERT_TRUE(wait_for_passes(3, per_pass));
  const std::vector<Report> reports = recorder.reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].removed.size(), 1u);
  ASSERT_EQ(reports[0].added.size(), 1u);
  // The removed record is the old one, without control, and the added record is the new one, with
  // vendor control, for the same serial.
  EXPECT_EQ(reports[0].removed[0].control_transport, KVZ_CONTROL_TRANSPORT_UNAVAILABLE);
  EXPECT_EQ(reports[0].added[0].control_transport, KVZ_CONTROL_TRANSPORT_UVC_VENDOR);
  EXPECT_STREQ(reports[0].added[0].serial, kSerialA);
  ASSERT_EQ(kvz_context_get_device_info(context.get(), 0, &info), KVZ_STATUS_OK);
  EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UVC_VENDOR);
}

// A failure inside enumeration must not end the process: the old list
// stays, nothing is reported, and the next pass that works reports the
// change it missed.
TEST_F(MonitorTest, FailedPassKeepsTheOldListAndReportsNothing) {
  world.plug_default_camera(kSerialA);
  Recorder recorder;
  ContextPtr context = make_context();
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  // ScanCountingOs now throws at the first capture-node open of each pass; B is plugged while
  // every pass fails.
  scans.fail_scans = true;
  world.plug_default_camera(kSerialB);
  // Three failed passes: the context must still list only A, and nothing may have been reported.
  ASSERT_TRUE(scans.wait_for_failed_scans(3));
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 1u);

  // Once scans succeed again, the next pass reports B as added, with nothing removed.
  scans.fail_scans = false;
  ASSERT_TRUE(recorder.wait_for(1));
  const std::vector<Report> reports = recorder.reports();
  EXPECT_THAT(reports[0].removed, IsEmpty());
  EXPECT_THAT(reports[0].added_serials(), ElementsAre(kSerialB));
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 2u);
}

TEST_F(MonitorTest, CallbackThatStopsItsOwnMonitor) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  Recorder recorder;
  ContextPtr context = make_context();
  // Starts as INTERNAL_ERROR so that a stop call that never ran cannot pass for OK.
  kvz_status stop_status = KVZ_STATUS_INTERNAL_ERROR;
  // on_report runs on the monitor thread inside the callback, so this stops the monitor from
  // within its own callback.
  recorder.on_report = [&] { stop_status = kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr); };
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  world.unplug(b);
  ASSERT_TRUE(recorder.wait_for(1));
  world.plug(b);
  // kQuiet spans ten intervals, time enough for a running monitor to pass several times and report
  // the replug.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(stop_status, KVZ_STATUS_OK);
  // No pass runs any more: the context still holds the list of the report.
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 1u);
}

// The detached thread of a self-stopped monitor is still inside its
// callback when the context is destroyed; destroy must wait for it.
TEST_F(MonitorTest, DestroyRightAfterASelfStoppingCallback) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  // Each round toggles B, plugged in the first round, so every new context has exactly one change
  // to report.
  for (int round = 0; round < 5; ++round) {
    Recorder recorder;
    std::atomic<bool> callback_returned{false};
    ContextPtr context = make_context();
    recorder.on_report = [&] { kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr); };
    // Sleeps after wait_for has been woken, so the reset below begins while this callback is still
    // running.
    recorder.after_report = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      callback_returned = true;
    };
    ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);
    if (world.plugged(b)) {
      world.unplug(b);
    } else {
      world.plug(b);
    }
    ASSERT_TRUE(recorder.wait_for(1));
    context.reset();
    // Set only at the callback's end, so this is true only if destroy waited for the callback to
    // return.
    EXPECT_TRUE(callback_returned);
  }
}

TEST_F(MonitorTest, CallbackThatReplacesItsOwnMonitor) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  Recorder first, second;
  ContextPtr context = make_context();
  kvz_status replace_status = KVZ_STATUS_INTERNAL_ERROR;
  // The first recorder's callback installs the second; the first must then get exactly one report,
  // and the replug must go to the second.
  first.on_report = [&] { replace_status = start_monitor(context.get(), second); };
  ASSERT_EQ(start_monitor(context.get(), first), KVZ_STATUS_OK);

  world.unplug(b);
  ASSERT_TRUE(first.wait_for(1));
  world.plug(b);
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(replace_status, KVZ_STATUS_OK);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_THAT(second.reports()[0].added_serials(), ElementsAre(kSerialB));
}

// Destroy stops the monitor and waits for its callback; a callback that
// replaces its monitor meanwhile is refused (busy), so destroy returns.
TEST_F(MonitorTest, DestroyWhileTheCallbackReplacesItsMonitor) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  Recorder first, second;
  std::promise<void> entered;
  std::atomic<kvz_status> replace_status{KVZ_STATUS_INTERNAL_ERROR};
  std::atomic<bool> destroying{false};
  ContextPtr context = make_context();
  // Copied before the reset, since the destroying thread clears context while the callback still
  // needs the pointer.
  kvz_context* const raw = context.get();
  first.on_report = [&] {
    entered.set_value();
    // Counted from the destroying thread's start, not this callback's: on a
    // loaded machine starting that thread alone can take longer than the grace.
    while (!destroying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // destroy is waiting for this callback by now
    replace_status = start_monitor(raw, second);
  };
  ASSERT_EQ(start_monitor(context.get(), first), KVZ_STATUS_OK);
  world.unplug(b);
  // Destroy starts only after the callback is running, so it must wait for that callback.
  entered.get_future().wait();
  auto destroyed = std::async(std::launch::async, [&] {
    destroying = true;
    context.reset();
  });
  if (destroyed.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "kvz_context_destroy did not return";
    // Aborting ends the run here rather than leaving destroy hung and its threads unjoinable.
    std::abort();  // the context's threads can never be joined now
  }
  // The replacement attempted during destroy must be refused as busy, and the second monitor must
  // never report.
  EXPECT_EQ(replace_status, KVZ_STATUS_BUSY);
  EXPECT_EQ(first.count(), 1u);
  world.plug(b);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(second.count(), 0u);
}

TEST_F(MonitorTest, NothingRunsAfterStopOrDestroy) {
  world.plug_default_camera(kSerialA);
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  const std::uint64_t per_pass = opens_per_pass();
  // Runs once for a null-callback stop and once for destroy, with the same checks for both.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "null callback");
    Recorder recorder;
    ContextPtr context = make_context();
    ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);
    // One whole pass ensures the monitor thread is running before it is stopped.
    ASSERT_TRUE(wait_for_passes(1, per_pass));
    if (destroy) {
      context.reset();
    } else {
      ASSERT_EQ(kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr), KVZ_STATUS_OK);
    }
    // Sampled after the stop or destroy; any later capture-node open would mean a pass still
    // running.
    const std::uint64_t opens = scans.node_opens();
    world.unplug(b);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(scans.node_opens(), opens);
    EXPECT_EQ(recorder.count(), 0u);
    // Replugs B so the next round starts with both cameras present.
    world.plug(b);
  }
}

}  // namespace
}  // namespace kvz::testing
