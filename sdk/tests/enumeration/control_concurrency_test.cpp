// Vendor-control requests from many threads: sequence numbers stay distinct
// and non-zero, and requests to one camera never interleave.
#include <set>
#include <thread>
#include <vector>

#include "control/frame.h"
#include "control/session.h"
#include "recording_os.h"
#include "sim_fixture.h"

namespace kvz::testing {
namespace {

constexpr int kThreads = 8;

TEST(ControlSequence, DistinctAndNonZeroAcrossThreads) {
  constexpr int kPerThread = 2000;
  // Each thread appends only to its own inner vector, so the lists need no lock while the threads
  // run. They are read only after every thread has joined.
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the inner block, so all 16000
    // numbers are taken before the merge below reads them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&taken, t] {
        for (int i = 0; i < kPerThread; ++i) taken[static_cast<size_t>(t)].push_back(next_control_sequence());
      });
  }
  std::set<std::uint32_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // A number returned twice, on the same thread or on two, would leave the set with fewer than 8 ×
  // 2000 = 16000 entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
}

TEST(ControlSession, OneSessionPerCameraWhileHeld) {
  auto a = vendor_control_session("/sys/devices/usb1/1-2");
  auto again = vendor_control_session("/sys/devices/usb1/1-2");
  auto b = vendor_control_session("/sys/devices/usb1/1-3");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
}

using ControlConcurrency = SimCamera;

TEST_F(ControlConcurrency, EightThreadsShareOneCamera) {
  world.plug_default_camera();
  DevicePtr device = open_only_device();
  constexpr int kPerThread = 6;
  // The recorder is made after the device is open, so it holds only the 8 × 6 = 48 exposure reads
  // below and none of the opening probe's requests.
  RecordingOs recording;
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto exposure = blank_record<kvz_exposure_config>();
          if (kvz_device_get_exposure_config(device.get(), &exposure) != KVZ_STATUS_OK) ++failures[static_cast<size_t>(t)];
        }
      });
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  std::set<std::uint32_t> sequences;
  // Bytes 12 to 15 of each request hold its sequence number, the same field the control tests
  // read.
  for (const SentRequest& request : recording.sent()) sequences.insert(load_u32(&request.bytes[12]));
  // 48 distinct numbers show that no two requests from the eight threads went out with the same
  // sequence.
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(sequences.count(0), 0u);
}

}  // namespace
}  // namespace kvz::testing
