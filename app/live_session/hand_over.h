#pragma once
// What the acquisition thread hands to the recording and to the accuracy
// probe: the bounded recording queue and the region-of-interest sampler.
// Neither side ever blocks the other for longer than one append.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/live_session/frame_records.h"
#include "base/guarded.h"

namespace live {

inline constexpr std::size_t kRecordingQueueCapacity = 32;
inline constexpr std::size_t kSamplerQueueCapacity = 64;

struct QueuedFrameSet {
  std::vector<FrameSetMember> members;
  std::uint64_t frame_set_id = 0;
};

struct RecordingQueue {
  std::atomic<bool> closed{false};
  base::Guarded<std::deque<QueuedFrameSet>> ring;
  std::atomic<std::uint64_t> dropped{0};
};

// Appends `entry`; a full queue loses its oldest (counted), a closed or
// poisoned one loses the new entry (not counted).
void push_frame_set_bounded(RecordingQueue& queue, QueuedFrameSet entry);

struct RoiFrame {
  Bytes bytes;  // height rows of 2 × width bytes
  std::uint64_t sync_timestamp = 0;
};

struct Roi {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

struct AccuracySampler {
  explicit AccuracySampler(Roi region) : roi(region) {}
  const Roi roi;
  base::Guarded<std::optional<std::string>> error;  // the first failure only
  base::Guarded<std::deque<RoiFrame>> queue;
  std::atomic<std::uint64_t> enqueued{0};
  std::atomic<std::uint64_t> duplicates{0};
  bool closed = false;  // read and written under the sampling slot's lock
};

struct AccuracyProgress {
  std::atomic<std::uint32_t> frames_used{0};
  std::atomic<std::uint32_t> frames_requested{0};
};

struct AccuracySamplingSlot {
  std::shared_ptr<AccuracySampler> sampler;
  std::shared_ptr<AccuracyProgress> progress;
};

// Offers one accepted depth frame to the sampler (the caller holds the
// sampling slot's lock and checked that the sampler is open).
void feed_accuracy_sampler(AccuracySampler& sampler, const StreamFrame& frame);

// The cut-out of `roi` from a Depth16 frame, or the check's text.
std::expected<Bytes, std::string> cut_out_roi(const StreamFrame& frame, const Roi& roi);

}  // namespace live
