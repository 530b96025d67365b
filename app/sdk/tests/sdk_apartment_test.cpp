/*
 * Checks the three report shapes of the SDK apartment, the device-change callback and the thread
 * body itself. Shapes A and C install scripted refusals through ScopedSdkCalls, and each scope
 * restores the real table when it ends. The cases that need a camera use a kvz::sim::World, whose
 * plug_default_camera gives the monitor a change to report. Most cases release the report, and
 * with it the context, before asking the world for leaks. Named threads are counted under
 * /proc/self/task, which ties that case to Linux.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "base/thread.h"
#include "sim/world.h"

namespace camera_sdk {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the predicate holds or the limit passes, then checks once more so that a
// success landing right at the deadline still counts.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  // -1 when the task directory cannot be opened, and no expected count matches it.
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // comm holds the thread's name, and getline drops its trailing newline.
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

// Scripted refusals, for the shapes the simulator cannot provoke.
std::atomic<int> destroyed{0};
// Replaces get_last_error in the refusal cases, so every refused call, the transport one included,
// reports this text.
const char* refusal_text() { return "callback refused by the test"; }
kvz_status refuse_callback(kvz_context* context, uint32_t interval, kvz_device_changed_callback callback, void* user) {
  // Only registration is refused; the clearing call made when the context is dropped still reaches
  // the real SDK, so the context can be torn down.
  if (callback != nullptr) return KVZ_STATUS_UNSUPPORTED;
  return kvz_context_set_device_changed_callback(context, interval, callback, user);
}
kvz_status refuse_context(kvz_context**) { return KVZ_STATUS_IO_ERROR; }
// Reports success with a null handle, to reach the null-context check.
kvz_status null_context(kvz_context** out) {
  *out = nullptr;
  return KVZ_STATUS_OK;
}
kvz_status refuse_transport(const char*) { return KVZ_STATUS_INVALID_ARGUMENT; }
// Counts each destruction, then destroys for real so the world records no leak.
void counting_destroy(kvz_context* context) {
  destroyed.fetch_add(1);
  kvz_context_destroy(context);
}

TEST(SdkApartment, ShapeAWithoutAContext) {
  struct Case {
    kvz_status (*create)(kvz_context**);
    kvz_status (*transport)(const char*);
    const char* text;
  };
  // Each case fails a single step. The third fails the transport, which the report sets before
  // creating any context, and it reads refusal_text because get_last_error is replaced.
  for (const Case& c : {Case{refuse_context, kvz_set_capture_transport, "callback refused by the test"},
                        Case{null_context, kvz_set_capture_transport, "SDK returned a null context"},
                        Case{kvz_context_create, refuse_transport, "callback refused by the test"}}) {
    SdkCalls calls = kvz_sdk_calls();
    calls.get_last_error = refusal_text;
    calls.context_create = c.create;
    calls.set_capture_transport = c.transport;
    // Ends with each iteration, putting the real table back before the next case.
    ScopedSdkCalls in_force(calls);
    const shell::SdkApartmentReport report = build_sdk_apartment_report(std::make_shared<shell::DeviceChangeEpoch>(0));
    EXPECT_EQ(report.sdk_error, c.text);
    EXPECT_EQ(report.context, nullptr);
    EXPECT_FALSE(report.monitor_warning);
  }
}

TEST(SdkApartment, ShapeBCountsPlugsThroughTheMonitor) {
  kvz::sim::World world;
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  {
    shell::SdkApartmentReport report = build_sdk_apartment_report(epoch);
    EXPECT_FALSE(report.sdk_error);
    EXPECT_FALSE(report.monitor_warning);
    // The cast both checks the concrete type and gives access to epoch_share.
    auto* context = dynamic_cast<SdkContext*>(report.context.get());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->epoch_share(), epoch);
    EXPECT_EQ(kvz_get_capture_transport(), KVZ_CAPTURE_TRANSPORT_UVC);
    world.plug_default_camera();
    // One plug moves the epoch from 0 to 1, and the 5 s limit covers many 250 ms monitor
    // intervals.
    EXPECT_TRUE(eventually([&] { return epoch->load() == 1; })) << epoch->load();
  }
  // The report released its context: the monitor is stopped and the share gone.
  EXPECT_EQ(epoch.use_count(), 1);
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

TEST(SdkApartment, ShapeCKeepsAUsableContextWhoseEpochNeverMoves) {
  kvz::sim::World world;
  SdkCalls calls = kvz_sdk_calls();
  calls.get_last_error = refusal_text;
  // Only registration is refused, so the context itself stays usable.
  calls.context_set_device_changed_callback = refuse_callback;
  ScopedSdkCalls in_force(calls);
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  {
    shell::SdkApartmentReport report = build_sdk_apartment_report(epoch);
    EXPECT_FALSE(report.sdk_error);
    EXPECT_EQ(report.monitor_warning, "SDK device-change monitor is unavailable: callback refused by the test");
    auto* context = dynamic_cast<SdkContext*>(report.context.get());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->epoch_share(), nullptr);
    EXPECT_EQ(epoch.use_count(), 1);
    world.plug_default_camera();
    std::this_thread::sleep_for(600ms);  // more than two monitor intervals
    // Without a registered callback, the plug cannot move the epoch.
    EXPECT_EQ(epoch->load(), 0u);
    // An explicit refresh still sees the plugged camera, which shows the context works without the
    // monitor.
    ASSERT_EQ(kvz_context_refresh(context->handle()), KVZ_STATUS_OK);
    EXPECT_EQ(kvz_context_get_device_count(context->handle()), 1u);
  }
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

TEST(SdkApartment, OneCallbackAdvancesTheEpochByOne) {
  shell::DeviceChangeEpoch epoch{0};
  kvz_device_info devices[5]{};
  // Two removed and three added devices in one call still add exactly 1.
  on_sdk_devices_changed(devices, 2, devices + 2, 3, &epoch);
  EXPECT_EQ(epoch.load(), 1u);
  // A null user is ignored, so the count stays at 1.
  on_sdk_devices_changed(nullptr, 0, devices, 1, nullptr);
  EXPECT_EQ(epoch.load(), 1u);
}

TEST(SdkApartment, AReportNobodyReceivesDestroysItsContextWhileTheThreadParks) {
  kvz::sim::World world;
  destroyed = 0;
  SdkCalls calls = kvz_sdk_calls();
  calls.context_destroy = counting_destroy;
  ScopedSdkCalls in_force(calls);
  const std::string name = "sdk-apartment";
  const int parked_before = threads_named(name);
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  auto promise = std::make_shared<std::promise<shell::SdkApartmentReport>>();
  // The future is discarded at once, so the report the thread sends has no receiver.
  promise->get_future();  // the receiving end, dropped at once
  auto thread =
      base::spawn_named(name, [sender = std::make_shared<shell::SdkReportSender>(promise),
                               epoch](std::stop_token) mutable { sdk_apartment_main(std::move(*sender), epoch); });
  // From here on only the sender keeps the promise alive.
  promise.reset();
  ASSERT_TRUE(thread.has_value());
  // Detached because sdk_apartment_main never returns, and the thread stays parked until the
  // process exits.
  thread->detach();
  // With no receiver, send releases the report, which destroys the context exactly once.
  EXPECT_TRUE(eventually([] { return destroyed.load() == 1; }));
  // The thread's lambda keeps its copy of epoch while parked, but the context's share is gone.
  EXPECT_TRUE(eventually([&] { return epoch.use_count() == 2; }));  // the test's and the parked thread's
  std::this_thread::sleep_for(50ms);
  // Counted relative to the start, since threads parked by earlier runs of this name may still
  // exist.
  EXPECT_EQ(threads_named(name), parked_before + 1);
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

TEST(SdkApartment, StartUpReceivesTheReportFromTheRealBody) {
  kvz::sim::World world;
  world.plug_default_camera();
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  {
    // run_sdk_apartment drives the real body, and the report arrives while that thread parks.
    shell::SdkApartmentReport report = shell::run_sdk_apartment(sdk_apartment_main, epoch);
    EXPECT_FALSE(report.sdk_error);
    auto* context = dynamic_cast<SdkContext*>(report.context.get());
    ASSERT_NE(context, nullptr);
    // The camera plugged before the context was created is already listed.
    EXPECT_EQ(kvz_context_get_device_count(context->handle()), 1u);
  }
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

}  // namespace
}  // namespace camera_sdk
