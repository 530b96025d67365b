// Plugging and unplugging as fast as the simulator allows while the monitor
// runs at its shortest interval, readers use the context, and the callback
// is replaced now and then: run under TSan and ASan for races and leaks.
#include <atomic>
#include <thread>

#include "monitor_fixture.h"

namespace kvz::testing {
namespace {

constexpr int kCycles = 1000;
constexpr int kCyclesPerReplacement = 100;

TEST_F(MonitorTest, ThousandPlugCyclesKeepEveryReportBalanced) {
  world.plug_default_camera(kSerialA);
  const std::uint64_t per_pass_of_a = opens_per_pass();
  const sim::CameraId b = world.plug_default_camera(kSerialB);
  Recorder recorder;
  ContextPtr context = make_context();
  ASSERT_EQ(kvz_context_get_device_count(context.get()), 2u);
  ASSERT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto info = blank_record<kvz_device_info>();
    while (!done) {
      const size_t count = kvz_context_get_device_count(context.get());
      for (size_t index = 0; index < count; ++index) kvz_context_get_device_info(context.get(), index, &info);
      std::this_thread::yield();
    }
  });
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    world.unplug(b);
    world.plug(b);
    if (cycle % kCyclesPerReplacement == 0) {
      EXPECT_EQ(start_monitor(context.get(), recorder), KVZ_STATUS_OK);
    }
  }
  world.unplug(b);
  done = true;
  reader.join();
  // A pass already under way may still have seen B; the third one from now has not.
  ASSERT_TRUE(wait_for_passes(3, per_pass_of_a));
  EXPECT_EQ(kvz_context_get_device_count(context.get()), 1u);
  ASSERT_EQ(kvz_context_set_device_changed_callback(context.get(), 0, nullptr, nullptr), KVZ_STATUS_OK);

  // Every swap of the list was reported, so the reports account exactly for
  // where the list ended up; camera A never changed.
  long balance = 0;
  for (const Report& report : recorder.reports()) {
    for (const std::string& serial : report.removed_serials()) {
      EXPECT_EQ(serial, kSerialB);
      --balance;
    }
    for (const std::string& serial : report.added_serials()) {
      EXPECT_EQ(serial, kSerialB);
      ++balance;
    }
  }
  EXPECT_EQ(balance, -1);
  EXPECT_GT(recorder.count(), 0u);
}

}  // namespace
}  // namespace kvz::testing
