#pragma once
// The one strict live session of the process: the slot that holds it, the
// parts its acquisition thread shares, and the lookups every reader goes
// through. Releasing a session never stops its thread; only the stop flag or
// a failure inside the thread does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <kvz/kvz.h>

#include "app/depth_filters/depth_render.h"
#include "app/live_session/frame_records.h"
#include "app/live_session/hand_over.h"
#include "app/live_session/stream_table.h"
#include "app/point_cloud/depth_intrinsics.h"
#include "app/point_cloud/depth_to_points.h"
#include "app/shell/live_session_error.h"
#include "base/guarded.h"

namespace live {

using shell::LiveSessionError;


struct WorkerStatistics {
  std::optional<kvz_pipeline_statistics> pipeline;
  std::optional<std::string> worker_error;
  std::uint64_t consumer_replaced = 0;
  std::uint64_t worker_rounds = 0;
  std::uint64_t worker_frames = 0;
};

// What the session and its acquisition thread share.
struct SessionShared {
  std::atomic<bool> stop{false};
  base::Guarded<std::optional<LiveFrameSet>> newest_frame_set;
  base::Guarded<StreamTable> stream_table;
  base::Guarded<std::shared_ptr<RecordingQueue>> recording_consumer;
  base::Guarded<std::optional<AccuracySamplingSlot>> accuracy_sampling;
  base::Guarded<WorkerStatistics> statistics;
};

// The join handle and whether the body ended by an exception. Dropping it
// detaches a running thread: releasing a session never waits for its thread.
struct AcquisitionThread {
  AcquisitionThread() = default;
  AcquisitionThread(std::jthread joinable, std::shared_ptr<std::atomic<bool>> aborted_flag)
      : thread(std::move(joinable)), aborted(std::move(aborted_flag)) {}
  AcquisitionThread(AcquisitionThread&&) = default;
  AcquisitionThread& operator=(AcquisitionThread&&) = default;
  ~AcquisitionThread() {
    if (thread.joinable()) thread.detach();
  }
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> aborted;
};

// The SDK filter of the last point cloud, kept for its decimation.
struct PointCloudFilterCache {
  PointCloudFilter filter;
  std::uint32_t decimation = 0;
};

struct LiveSession {
  std::string serial;
  std::shared_ptr<SessionShared> shared;
  std::uint64_t session_id = 0;
  base::Guarded<PointCloudFilterCache> point_cloud_filter;
  // Serialises the depth renders of this session and keeps their buffers
  // and range smoothing from one render to the next.
  base::Guarded<depth::DepthRenderScratch> depth_scratch;
  base::Guarded<std::optional<AcquisitionThread>> acquisition_thread;
  std::optional<DepthIntrinsics> depth_intrinsics;
};

struct LiveSessionSlot {
  base::Guarded<std::shared_ptr<LiveSession>> current;
  std::atomic<std::uint64_t> next_session_id{1};
  base::Guarded<std::monostate> lifecycle;
  // Tests only: runs right before a start installs its session, so a test
  // can poison the slot at that very step.
  std::function<void()> before_install_for_test;
};

using LifecycleGuard = base::Guarded<std::monostate>::Lock;

std::expected<LifecycleGuard, LiveSessionError> lock_session_lifecycle(LiveSessionSlot& slot);
// The same, or none once `deadline` has passed while another holds it.
std::expected<std::optional<LifecycleGuard>, LiveSessionError> lock_session_lifecycle_until(
    LiveSessionSlot& slot, std::chrono::steady_clock::time_point deadline);

std::expected<std::shared_ptr<LiveSession>, LiveSessionError> current_live_session(LiveSessionSlot& slot,
                                                                                   std::string_view session_id);
std::expected<std::optional<FrameSetCopy>, LiveSessionError> current_frame_set(LiveSessionSlot& slot,
                                                                               std::string_view session_id);

// Detaches the recording queue, raises the stop flag, joins the thread.
std::expected<void, LiveSessionError> stop_live_session_worker(LiveSession& session);
// Takes the current session out of the slot and stops it.
std::expected<void, LiveSessionError> stop_current_live_session(LiveSessionSlot& slot);

struct PipelineDestroy {
  void operator()(kvz_pipeline* pipeline) const;
};
using PipelineHandle = std::unique_ptr<kvz_pipeline, PipelineDestroy>;

struct SessionParts {
  std::string serial;
  std::uint64_t primary_profile_index = 0;
  std::uint64_t left_profile_index = 0;
  std::uint64_t right_profile_index = 0;
  std::optional<DepthIntrinsics> depth_intrinsics;
};

// Builds the session, starts its acquisition thread and installs it.
std::expected<std::string, LiveSessionError> spawn_live_session(LiveSessionSlot& slot, SessionParts parts,
                                                                PipelineHandle pipeline,
                                                                std::uint32_t primary_stream_id);

// Installs a session with this id whose shared parts the caller feeds: no
// SDK, no thread. For tests of the readers.
std::shared_ptr<LiveSession> install_test_session(LiveSessionSlot& slot, std::uint64_t session_id,
                                                  std::string serial = "KVZ0123456789ABCDEF");

}  // namespace live
