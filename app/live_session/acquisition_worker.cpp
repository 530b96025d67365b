#include "app/live_session/acquisition_worker.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/live_session/frame_reading.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"

namespace live {
namespace {

using camera_sdk::sdk_calls;

constexpr std::uint32_t kFirstFrameWaitMs = 50;
constexpr int kFramesPerCycle = 64;
constexpr auto kStatisticsInterval = std::chrono::milliseconds(200);

struct FrameRelease {
  void operator()(kvz_frame* frame) const { sdk_calls().frame_release(frame); }
};
using FrameHandle = std::unique_ptr<kvz_frame, FrameRelease>;
struct FrameSetRelease {
  void operator()(kvz_frameset* set) const { sdk_calls().frameset_release(set); }
};
using FrameSetHandle = std::unique_ptr<kvz_frameset, FrameSetRelease>;

void store_worker_error(SessionShared& shared, std::string text) {
  if (auto statistics = shared.statistics.lock()) (*statistics)->worker_error = std::move(text);
}

// Drains up to 64 single frames; the count drained, or the failure text.
std::expected<int, std::string> drain_single_frames(kvz_pipeline* pipeline, SessionShared& shared) {
  int drained = 0;
  for (int i = 0; i < kFramesPerCycle; ++i) {
    kvz_frame* raw = nullptr;
    const kvz_status status = sdk_calls().pipeline_wait_for_frame(pipeline, i == 0 ? kFirstFrameWaitMs : 0, &raw);
    FrameHandle frame(raw);
    if (status == KVZ_STATUS_TIMEOUT) break;
    if (auto ok = camera_sdk::sdk_status_to_error(status); !ok) return std::unexpected(ok.error());
    if (!frame) return std::unexpected(std::string("SDK returned a null stream frame"));
    ++drained;
    auto read = read_sdk_frame(frame.get(), std::nullopt, 0);
    frame.reset();
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    publish_single_frame(shared, std::make_shared<const StreamFrame>(std::move(**read)));
  }
  return drained;
}

// Reads the three members of one set in role order.
std::expected<std::vector<FrameSetMember>, std::string> read_frame_set(
    const kvz_frameset* set, std::uint64_t sync_id, std::uint32_t primary_stream_id) {
  std::vector<FrameSetMember> members;
  members.reserve(3);
  for (std::uint32_t role : {primary_stream_id, kLeftIrStream, kRightIrStream}) {
    kvz_frame* raw = nullptr;
    const kvz_status status = sdk_calls().frameset_get_frame(set, static_cast<kvz_stream_kind>(role), &raw);
    FrameHandle frame(raw);
    if (auto ok = camera_sdk::sdk_status_to_error(status); !ok) return std::unexpected(ok.error());
    if (!frame) return std::unexpected(std::string("SDK returned null FrameSet member"));
    auto read = read_sdk_frame(frame.get(), sync_id, role);
    if (!read) return std::unexpected(read.error());
    members.push_back(member_from(std::move(**read)));
  }
  return members;
}

// Drains the ready frame sets, at most as many as the pipeline keeps; the
// failure text ends the thread. A worker slower than the camera (a loaded
// machine) finds a new set waiting every time it looks, and an unbounded
// drain would never come back to the single frames, the statistics or the
// stop flag: the panes and the accuracy probe would starve and a stop would
// wait for ever.
std::expected<void, std::string> drain_frame_sets(kvz_pipeline* pipeline, std::uint32_t primary_stream_id,
                                                  SessionShared& shared) {
  for (std::uint32_t drained = 0; drained < kPipelineQueueDepth; ++drained) {
    kvz_frameset* raw = nullptr;
    const kvz_status status = sdk_calls().pipeline_wait_for_frameset(pipeline, 0, &raw);
    FrameSetHandle set(raw);
    if (status == KVZ_STATUS_TIMEOUT) return {};
    if (auto ok = camera_sdk::sdk_status_to_error(status); !ok) return std::unexpected(ok.error());
    if (!set) return std::unexpected(std::string("SDK returned a null frame set"));
    // A sync id of 0 is the 48 MHz clock passing through 0, not a broken
    // set: that one set is dropped, and no frameSetId 0 is ever published.
    const std::uint64_t sync_id = sdk_calls().frameset_get_sync_id(set.get());
    if (sync_id == 0) continue;
    auto members = read_frame_set(set.get(), sync_id, primary_stream_id);
    set.reset();
    if (!members) return std::unexpected(members.error());
    publish_frame_set(shared, std::move(*members), sync_id);
  }
  return {};
}

void read_pipeline_statistics(kvz_pipeline* pipeline, SessionShared& shared) {
  auto counters = camera_sdk::sdk_record<kvz_pipeline_statistics>();
  if (sdk_calls().pipeline_get_statistics(pipeline, &counters) != KVZ_STATUS_OK) return;
  if (auto statistics = shared.statistics.lock()) (*statistics)->pipeline = counters;
}

}  // namespace

void publish_single_frame(SessionShared& shared, std::shared_ptr<const StreamFrame> frame) {
  if (frame->stream_id == kDepthStream && frame->format_id == KVZ_PIXEL_FORMAT_DEPTH16_LE) {
    if (auto slot = shared.accuracy_sampling.lock(); slot && (*slot)->has_value()) {
      AccuracySampler* sampler = (**slot)->sampler.get();
      if (sampler && !sampler->closed) feed_accuracy_sampler(*sampler, *frame);
    }
  }
  if (auto table = shared.stream_table.lock()) accept_stream_frame(**table, std::move(frame));
}

void publish_frame_set(SessionShared& shared, std::vector<FrameSetMember> members, std::uint64_t frame_set_id) {
  if (auto consumer = shared.recording_consumer.lock(); consumer && **consumer) {
    push_frame_set_bounded(***consumer, QueuedFrameSet{clone_frame_set_members(members), frame_set_id});
  }
  auto newest = shared.newest_frame_set.lock();
  if (!newest) return;
  const bool replaced_undelivered = (*newest)->has_value() && !(**newest)->delivered;
  **newest = LiveFrameSet{std::move(members), frame_set_id, false};
  if (replaced_undelivered) {
    if (auto statistics = shared.statistics.lock()) ++(*statistics)->consumer_replaced;
  }
}

void live_session_worker(WorkerStart start) {
  SessionShared& shared = *start.shared;
  kvz_pipeline* pipeline = start.pipeline.get();
  std::optional<std::chrono::steady_clock::time_point> last_statistics;
  bool running = !shared.stop.load(std::memory_order_acquire);
  while (running) {
    auto drained = drain_single_frames(pipeline, shared);
    if (!drained) {
      // A single-frame failure ends the thread at once; the stop flag stays clear.
      store_worker_error(shared, std::move(drained.error()));
      break;
    }
    if (*drained > 0) {
      if (auto statistics = shared.statistics.lock()) {
        ++(*statistics)->worker_rounds;
        (*statistics)->worker_frames += static_cast<std::uint64_t>(*drained);
      }
    }
    if (auto sets = drain_frame_sets(pipeline, start.primary_stream_id, shared); !sets) {
      store_worker_error(shared, std::move(sets.error()));
      shared.stop.store(true, std::memory_order_release);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!last_statistics || now - *last_statistics >= kStatisticsInterval) {
      last_statistics = now;
      read_pipeline_statistics(pipeline, shared);
    }
    running = !shared.stop.load(std::memory_order_acquire);
  }
  sdk_calls().pipeline_stop(pipeline);
  start.shared.reset();
  start.pipeline.reset();
}

}  // namespace live
