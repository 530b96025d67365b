// The acquisition thread's failure paths: the real strict pipeline on the
// simulated camera, read through an SDK call table in which one call answers
// what a camera cannot be made to send on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/live_session/tests/live_fixture.h"

namespace live {
namespace {

enum class Fault {
  none,
  null_single_frame,
  single_frame_without_sync,
  single_frame_without_data,
  null_frame_set,
  null_member,
  member_of_another_set,
  repeated_member,
  member_size_mismatch,
  thrown_wait,
  // Not a failure: a set waits every time the thread looks, as for a thread
  // slower than the camera.
  a_set_every_look,
};

// The table's knobs. Only the acquisition thread reads frames, so the member
// it reads now is that thread's own.
std::atomic<Fault> fault{Fault::none};
std::atomic<bool> fired{false};
std::atomic<int> statistics_reads_after_fault{0};
std::atomic<std::int64_t> last_statistics_ns{0};
thread_local const kvz_frame* member_being_read = nullptr;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A fault waits until the thread's statistics are 250 ms old before it
// fires, so the cycle that meets it reads them again unless the failure ends
// the thread at once.
bool fire(Fault which) {
  if (fault.load() != which) return false;
  while (now_ns() - last_statistics_ns.load() < 250'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fired = true;
  return true;
}

kvz_status wait_for_frame(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frame** out) {
  member_being_read = nullptr;
  if (fire(Fault::thrown_wait)) throw std::runtime_error("the SDK table threw");
  const kvz_status status = kvz_pipeline_wait_for_frame(pipeline, timeout_ms, out);
  if (status == KVZ_STATUS_OK && fire(Fault::null_single_frame)) {
    kvz_frame_release(*out);
    *out = nullptr;
  }
  return status;
}

kvz_status wait_for_frameset(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frameset** out) {
  if (fault.load() == Fault::a_set_every_look) timeout_ms = 2000;
  const kvz_status status = kvz_pipeline_wait_for_frameset(pipeline, timeout_ms, out);
  if (status == KVZ_STATUS_OK && fire(Fault::null_frame_set)) {
    kvz_frameset_release(*out);
    *out = nullptr;
  }
  return status;
}

uint64_t frameset_sync_id(const kvz_frameset* set) {
  const uint64_t id = kvz_frameset_get_sync_id(set);
  return fire(Fault::member_of_another_set) ? id + 1 : id;
}

kvz_status frameset_get_frame(const kvz_frameset* set, kvz_stream_kind kind, kvz_frame** out) {
  const kvz_status status = kvz_frameset_get_frame(set, kind, out);
  member_being_read = status == KVZ_STATUS_OK ? *out : nullptr;
  if (status == KVZ_STATUS_OK && kind == KVZ_STREAM_KIND_LEFT_IR && fire(Fault::null_member)) {
    kvz_frame_release(*out);
    *out = nullptr;
  }
  return status;
}

kvz_status frame_sync_metadata(const kvz_frame* frame, kvz_frame_sync_metadata* out) {
  const kvz_status status = kvz_frame_get_sync_metadata(frame, out);
  if (status != KVZ_STATUS_OK) return status;
  if (frame != member_being_read && fire(Fault::single_frame_without_sync)) out->flags &= ~kSyncPresent;
  if (frame == member_being_read && fire(Fault::repeated_member)) out->flags |= 2u;
  return status;
}

const void* frame_data(const kvz_frame* frame) {
  if (frame != member_being_read && fire(Fault::single_frame_without_data)) return nullptr;
  return kvz_frame_get_data(frame);
}

size_t frame_size(const kvz_frame* frame) {
  const size_t size = kvz_frame_get_size(frame);
  return frame == member_being_read && fire(Fault::member_size_mismatch) ? size + 1 : size;
}

kvz_status pipeline_statistics(const kvz_pipeline* pipeline, kvz_pipeline_statistics* out) {
  if (fired.load()) ++statistics_reads_after_fault;
  last_statistics_ns = now_ns();
  return kvz_pipeline_get_statistics(pipeline, out);
}

camera_sdk::SdkCalls faulty_calls() {
  camera_sdk::SdkCalls calls = camera_sdk::kvz_sdk_calls();
  calls.pipeline_wait_for_frame = wait_for_frame;
  calls.pipeline_wait_for_frameset = wait_for_frameset;
  calls.frameset_get_sync_id = frameset_sync_id;
  calls.frameset_get_frame = frameset_get_frame;
  calls.frame_get_sync_metadata = frame_sync_metadata;
  calls.frame_get_data = frame_data;
  calls.frame_get_size = frame_size;
  calls.pipeline_get_statistics = pipeline_statistics;
  return calls;
}

class WorkerFailures : public LiveOnSimulatedCamera {
 protected:
  // Streams a session until its first frame set, then arms `which`.
  std::shared_ptr<LiveSession> start_then_arm(const std::string& id, Fault which) {
    fault = Fault::none;
    fired = false;
    statistics_reads_after_fault = 0;
    EXPECT_EQ(start(depth_request()), "json \"" + id + "\"");
    auto session = current_live_session(slot(), id);
    if (!session) return nullptr;
    EXPECT_TRUE(eventually([&] { return current_frame_set(slot(), id).value().has_value(); }));
    fault = which;
    return *session;
  }

  // In force from before the first session until after the last is stopped.
  camera_sdk::SdkCalls calls_ = faulty_calls();
  camera_sdk::ScopedSdkCalls scoped_{calls_};
};

TEST_F(WorkerFailures, EachFailureEndsTheThreadWithItsTextAndTheSessionStaysCurrent) {
  struct Case {
    Fault fault;
    const char* text;
    // A frame-set failure raises the stop flag and lets the cycle read the
    // statistics; a single-frame failure ends the thread at once.
    bool frame_set_failure;
  };
  const Case cases[] = {
      {Fault::null_single_frame, "SDK returned a null stream frame", false},
      {Fault::single_frame_without_sync, "SDK returned a stream frame without device sync metadata", false},
      {Fault::single_frame_without_data, "SDK frame payload is inconsistent", false},
      {Fault::null_frame_set, "SDK returned a null frame set", true},
      {Fault::null_member, "SDK returned null FrameSet member", true},
      {Fault::member_of_another_set, "SDK returned an incomplete or repeated strict frame set", true},
      {Fault::repeated_member, "SDK returned an incomplete or repeated strict frame set", true},
      {Fault::member_size_mismatch, "SDK frame payload is inconsistent", true},
  };
  int next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string id = std::to_string(next_id++);
    auto session = start_then_arm(id, c.fault);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([] { return acquisition_threads() == 0; }));
    {
      auto statistics = session->shared->statistics.lock();
      ASSERT_TRUE(statistics);
      EXPECT_EQ((*statistics)->worker_error, std::optional<std::string>(c.text));
    }
    EXPECT_EQ(session->shared->stop.load(), c.frame_set_failure);
    EXPECT_EQ(statistics_reads_after_fault.load(), c.frame_set_failure ? 1 : 0);
    // The ended thread's session stays current and answers from its last data.
    EXPECT_TRUE(current_frame_set(slot(), id).value().has_value());
    EXPECT_THAT(call("get_live_session_statistics", R"({"state":null,"sessionId":")" + id + "\"}"),
                ::testing::HasSubstr(std::string(R"("workerError":")") + c.text + "\""));
    EXPECT_EQ(stop(id), "json null");
    EXPECT_TRUE(camera_released()) << world_.leaks().text();
  }
  fault = Fault::none;
}

// A body that ends by an exception is no worker error: the stop reports the
// thread as panicked and leaves the session in its slot.
TEST_F(WorkerFailures, AThreadThatEndsAbnormallyIsReportedAndItsSessionStays) {
  auto session = start_then_arm("1", Fault::thrown_wait);
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([] { return acquisition_threads() == 0; }));
  fault = Fault::none;
  EXPECT_FALSE((*session->shared->statistics.lock())->worker_error.has_value());
  const std::string stopped = stop("1");
  EXPECT_THAT(stopped, HasCode("LIVE_SESSION_WORKER_FAILED"));
  EXPECT_THAT(stopped, HasRaw("live session worker failed: acquisition thread panicked"));
  EXPECT_EQ(current_live_session(slot(), "1").value(), session);
  EXPECT_TRUE(current_frame_set(slot(), "1").value().has_value());
  EXPECT_TRUE(camera_released()) << world_.leaks().text();
  // A later start replaces it.
  EXPECT_EQ(start(depth_request()), "json \"2\"");
  EXPECT_EQ(stop("2"), "json null");
}

// A thread slower than the camera finds a frame set waiting every time it
// looks. It still comes back to the single frames (the panes, the accuracy
// probe) and to its stop flag.
TEST_F(WorkerFailures, AThreadThatAlwaysFindsASetWaitingStillTakesFramesAndStops) {
  auto session = start_then_arm("1", Fault::a_set_every_look);
  ASSERT_TRUE(session);
  // Counts the newest set changing, as often as the wait looks.
  std::uint64_t newest_id = 0, published = 0;
  const lq::testing::Progress sets{"the frame sets the session published", [&]() -> std::uint64_t {
                                     auto set = current_frame_set(slot(), "1").value();
                                     if (set && set->frame_set_id != newest_id) {
                                       newest_id = set->frame_set_id;
                                       ++published;
                                     }
                                     return published;
                                   }};
  const auto frames_taken = [&] { return (*session->shared->statistics.lock())->worker_frames; };
  // More sets than one cycle may drain, so the count below is taken while
  // the thread is past its first drain of sets.
  const lq::testing::WaitOutcome drained = lq::testing::wait_on_progress([&] { return published > 20; }, sets);
  ASSERT_TRUE(drained) << drained.stopped;
  const std::uint64_t before = frames_taken();
  const lq::testing::WaitOutcome took =
      lq::testing::wait_on_progress([&] { return frames_taken() > before; }, sets, {.budget = 100});
  EXPECT_TRUE(took) << "single frames: " << took.stopped;
  session->shared->stop.store(true);
  const lq::testing::WaitOutcome ended =
      lq::testing::wait_on_progress([] { return acquisition_threads() == 0; }, sets, {.budget = 100});
  EXPECT_TRUE(ended) << "the stop flag: " << ended.stopped;
  fault = Fault::none;
  EXPECT_TRUE(eventually([] { return acquisition_threads() == 0; }));
  EXPECT_EQ(stop("1"), "json null");
}

}  // namespace
}  // namespace live
