/*
 * Runs one depth accuracy probe against a live session and blocks its caller until the capture
 * ends. The request is bounded, the session's intrinsics and an optional baseline are read, and
 * then a sampler and progress pair is installed in the session's accuracy slot. The acquisition
 * side fills the sampler's queue, and run_capture drains it oldest first until the frame target, a
 * sampler error, a bad payload size, a stall or the deadline. The pair is then removed only if the
 * slot still holds it, and the report gets its optional keys and is saved. Each step looks the
 * session up again by its id rather than keeping a handle.
 */
#include "app/accuracy/probe.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/accuracy/capture.h"
#include "app/accuracy/report.h"
#include "app/accuracy/report_file.h"
#include "app/live_session/sdk_live_session.h"
#include "app/station/config/calibration_summary.h"
#include "app/station/config/config_location.h"

namespace accuracy {
namespace {

using Clock = std::chrono::steady_clock;
using base::json::Value;

// The sleep between polls of an empty queue, so the loop does not spin; stalls and the deadline
// are noticed at about this granularity.
constexpr auto kIdlePause = std::chrono::milliseconds(3);

// A baseline in millimetres with the text that the report shows as "baselineSource".
struct Baseline {
  double mm = 0;
  std::string source;
};

// Zero, negative and NaN all count as absent, since NaN fails the comparison.
std::optional<double> positive(const std::optional<double>& value) {
  if (value && *value > 0) return value;
  return std::nullopt;
}

// A baseline typed in wins; otherwise the newest successful station
// calibration supplies one. Any failure of that lookup only leaves the probe
// without reference values.
std::optional<Baseline> effective_baseline(const std::optional<double>& manual,
                                           const std::optional<std::filesystem::path>& config_path) {
  if (auto typed = positive(manual)) return Baseline{*typed, "manual"};
  auto latest = station::latest_station_calibration(config_path);
  if (!latest || !latest->baseline_mm || !latest->run_dir) return std::nullopt;
  const std::string& text = *latest->baseline_mm;
  double value = 0;
  // The whole string must parse as a number: "50.2" gives 50.2, while "50.2 mm" stops early at the
  // space and is rejected, as are 0 and negatives.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value > 0)) return std::nullopt;
  return Baseline{value, fmt::format("station calibration {}", *latest->run_dir)};
}

// The pair shared with the session's slot; the probe keeps its own references, so it can keep
// draining and later identify its sampler even after another probe has replaced the slot's
// contents.
struct Installed {
  std::shared_ptr<live::AccuracySampler> sampler;
  std::shared_ptr<live::AccuracyProgress> progress;
};

// The progress carries its target before the pair is visible, so a poll
// never sees a running probe of 0 frames.
std::expected<Installed, std::string> install_sampler(live::LiveSessionSlot& slot, std::string_view session_id,
                                                      const live::Roi& roi, std::uint32_t frames) {
  const auto fail = [](const shell::LiveSessionError& error) {
    return std::unexpected(fmt::format("cannot start accuracy sampling: {}", shell::error_text(error)));
  };
  auto session = live::current_live_session(slot, session_id);
  if (!session) return fail(session.error());
  Installed pair{std::make_shared<live::AccuracySampler>(roi), std::make_shared<live::AccuracyProgress>()};
  pair.progress->frames_requested.store(frames);
  auto sampling = (*session)->shared->accuracy_sampling.lock();
  // A failed lock is reported as a state-lock error, and nothing has been installed at that point.
  if (!sampling) return fail(shell::live_error::StateLock{});
  // A pair left in the slot by an earlier probe is marked closed before it is overwritten.
  if (**sampling && (**sampling)->sampler) (**sampling)->sampler->closed = true;
  **sampling = live::AccuracySamplingSlot{pair.sampler, pair.progress};
  return pair;
}

// Takes this probe's own pair out of the session's slot. A later probe's
// pair stays: it runs to its own target instead of ending on a stall that
// never happened. A session that is no longer current keeps its slot and
// ends with it.
void remove_sampler(live::LiveSessionSlot& slot, std::string_view session_id, const live::AccuracySampler& own) {
  auto session = live::current_live_session(slot, session_id);
  if (!session) return;
  auto sampling = (*session)->shared->accuracy_sampling.lock();
  // Identity is the sampler's address, so a later probe's pair differs even if its ROI is the
  // same.
  if (!sampling || !**sampling || (**sampling)->sampler.get() != &own) return;
  (**sampling)->sampler->closed = true;
  **sampling = std::nullopt;
}

// FIFO under the queue's lock; an empty queue or a failed lock both yield nothing, which the loop
// treats as an idle pass.
std::optional<live::RoiFrame> take_oldest(live::AccuracySampler& sampler) {
  auto queue = sampler.queue.lock();
  if (!queue || (*queue)->empty()) return std::nullopt;
  live::RoiFrame frame = std::move((*queue)->front());
  (*queue)->pop_front();
  return frame;
}

// A copy of the error the sampler recorded, if any; a failed lock reads as no error.
std::optional<std::string> sampler_error(live::AccuracySampler& sampler) {
  auto error = sampler.error.lock();
  if (!error) return std::nullopt;
  return **error;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Collects frames into `capture` until the target or a stop reason.
void run_capture(AccuracyCapture& capture, live::AccuracySampler& sampler, live::AccuracyProgress& progress,
                 const ProbeBounds& bounds, const ProbeTiming& timing, const base::Clock& clock) {
  // With the defaults of 120 frames and 10 warm-up frames, the deadline is (120 + 10) × 0.35 + 5 =
  // 50.5 s, times the factor.
  const Clock::time_point start = clock.monotonic_now();
  const auto deadline = std::chrono::duration<double>(capture_deadline_s(bounds) * timing.deadline_factor);
  // Each frame's payload must hold exactly two bytes per ROI pixel.
  const std::uint64_t pixels = capture.roi.pixel_count();
  // Starting at the start time means a sampler that never delivers still stops after stall_limit.
  Clock::time_point last_frame = start;
  // The duration runs from the first evaluated frame, so warm-up and start-up time stay out of the
  // fps figure.
  std::optional<Clock::time_point> first_evaluated;
  FrameScratch scratch;
  // Counts evaluated frames only; warm-up frames do not advance the loop toward its target.
  while (capture.frames_used < bounds.frames) {
    // Checked first on each pass, so a geometry error ends the capture even while frames are still
    // queued.
    if (auto error = sampler_error(sampler)) {
      capture.stop_reason = fmt::format("depth frame geometry does not match the ROI: {}", *error);
      break;
    }
    // A frame, including a warm-up frame, skips the stall and deadline checks; those are made only
    // on passes that find the queue empty.
    if (std::optional<live::RoiFrame> frame = take_oldest(sampler)) {
      last_frame = clock.monotonic_now();
      // Halved rather than doubling the pixel count, which wraps for a
      // requested 4294967295 × 4294967295.
      if (frame->bytes.size() % 2 != 0 || frame->bytes.size() / 2 != pixels) {
        capture.stop_reason = "roi payload size does not match the roi";
        break;
      }
      // Sized only now: the ROI has passed the cut against a real frame, so
      // width × height is a frame's size, not whatever the request said.
      if (capture.pixels.empty()) capture.pixels.resize(pixels);
      capture.frames_captured += 1;
      // With 10 warm-up frames, captured frames 1 to 10 are dropped and the 11th is the first
      // evaluated.
      if (capture.frames_captured <= bounds.warmup_frames) continue;
      evaluate_roi_frame(capture, frame->bytes, scratch);
      capture.frames_used += 1;
      // Relaxed is enough for a counter that only progress polls read.
      progress.frames_used.fetch_add(1, std::memory_order_relaxed);
      if (!first_evaluated) first_evaluated = clock.monotonic_now();
      continue;
    }
    const Clock::time_point now = clock.monotonic_now();
    // No frame of any kind for stall_limit (3 s by default) ends the run, and the message carries
    // the sampler's enqueued and duplicate counters.
    if (now - last_frame >= timing.stall_limit) {
      capture.stop_reason = fmt::format("no new depth frame within {} s ({} frames enqueued this run, {} duplicate "
                                        "frames skipped)",
                                        timing.stall_limit.count(),
                                        sampler.enqueued.load(), sampler.duplicates.load());
      break;
    }
    if (now - start >= deadline) {
      capture.stop_reason = fmt::format("capture exceeded the {:.0f} s limit", deadline.count());
      break;
    }
    clock.sleep_for(kIdlePause);
  }
  // Zero when nothing was evaluated; the report then shows an fps of 0.
  capture.duration_s = first_evaluated ? seconds_between(*first_evaluated, clock.monotonic_now()) : 0.0;
}

}  // namespace

// For example, a request for 5 frames gives 10, one for 1000 gives 600, and a warm-up of 100 gives
// 60.
ProbeBounds probe_bounds(const std::optional<std::uint32_t>& frames, const std::optional<std::uint32_t>& warmup) {
  return ProbeBounds{.frames = frames ? std::clamp<std::uint32_t>(*frames, 10, 600) : 120,
                     .warmup_frames = warmup ? std::min<std::uint32_t>(*warmup, 60) : 10};
}

double capture_deadline_s(const ProbeBounds& bounds) {
  // At the largest bounds, (600 + 60) × 0.35 + 5 = 236 s.
  return (static_cast<double>(bounds.frames) + static_cast<double>(bounds.warmup_frames)) * 0.35 + 5;
}

std::filesystem::path accuracy_report_folder(const std::optional<std::filesystem::path>& config_path) {
  std::optional<std::filesystem::path> config = config_path;
  if (!config) {
    // Without a path, the located station configuration is used; if none is found, the root is
    // derived from no configuration.
    if (auto located = station::station_config_path()) config = std::move(*located);
  }
  const std::filesystem::path root = station::station_output_root(config);
  // A root such as "a/b" gives "a/accuracy"; a bare "out" has no parent and falls back to
  // "out/accuracy".
  if (!root.has_parent_path()) return std::filesystem::path("out") / "accuracy";
  return root.parent_path() / "accuracy";
}

std::expected<Value, std::string> probe_depth_accuracy(live::LiveSessionSlot& slot,
                                                       const shell::AccuracyProbeRequest& request,
                                                       const std::optional<std::filesystem::path>& config_path,
                                                       const ProbeTiming& timing, const base::Clock& clock) {
  const ProbeBounds bounds = probe_bounds(request.frames, request.warmup_frames);
  AccuracyCapture capture;
  {
    auto session = live::current_live_session(slot, request.session_id);
    if (!session) return std::unexpected(fmt::format("failed to get the session: {}", shell::error_text(session.error())));
    const auto& intrinsics = (*session)->depth_intrinsics;
    // Without intrinsics nothing is installed, since the report's millimetre and tilt figures need
    // them.
    if (!intrinsics) {
      return std::unexpected(std::string("this depth stream has no intrinsics (the device reported no calibration), "
                                         "so mm coordinates cannot be converted"));
    }
    capture.intrinsics = Intrinsics{intrinsics->fx, intrinsics->fy, intrinsics->cx, intrinsics->cy};
  }
  capture.roi = RoiBox{request.left, request.top, request.width, request.height};
  capture.frames = bounds.frames;
  capture.warmup_frames = bounds.warmup_frames;
  // The known distance counts only when positive; otherwise no Z error is computed.
  if (auto distance = positive(request.current_distance_mm)) {
    capture.current_distance_mm = *distance;
    capture.current_distance_valid = true;
  }
  // A failed lookup only leaves baseline_valid false, and the report then omits the reference
  // limits.
  const std::optional<Baseline> baseline = effective_baseline(request.baseline_mm, config_path);
  if (baseline) {
    capture.baseline_mm = baseline->mm;
    capture.baseline_valid = true;
    capture.baseline_source = baseline->source;
  }

  const live::Roi roi{request.left, request.top, request.width, request.height};
  auto installed = install_sampler(slot, request.session_id, roi, bounds.frames);
  if (!installed) return std::unexpected(std::move(installed.error()));
  run_capture(capture, *installed->sampler, *installed->progress, bounds, timing, clock);
  // Runs whatever the stop reason, so the session's slot does not keep a sampler nobody drains.
  remove_sampler(slot, request.session_id, *installed->sampler);

  if (capture.frames_used == 0) {
    return std::unexpected(fmt::format("no depth frames were captured at all: {}",
                                       capture.stop_reason.value_or("reason unknown")));
  }
  Value report = build_accuracy_report(capture);
  if (baseline) report["baselineSource"] = baseline->source;
  // A partial capture still gives a report over the frames used, with the reason attached.
  if (capture.stop_reason) {
    report["note"] = fmt::format("stopped early ({} / {} frames): {}", capture.frames_used, bounds.frames,
                                 *capture.stop_reason);
  }
  // A failed save is dropped: the report is returned without "savedTo".
  if (auto saved = save_accuracy_report(accuracy_report_folder(config_path), report, clock)) {
    report["savedTo"] = station::path_text(*saved);
  }
  return report;
}

std::expected<Value, std::string> run_accuracy_probe_on(const std::shared_ptr<shell::NativeState>& state,
                                                        const shell::AccuracyProbeRequest& request,
                                                        const std::optional<std::filesystem::path>& config_path,
                                                        const ProbeTiming& timing) {
  // Without a live session slot, the probe fails as a not-active session, before any request value
  // is used.
  auto slot = live::live_session_slot(state);
  if (!slot) {
    return std::unexpected(fmt::format("failed to get the session: {}",
                                       shell::error_text(shell::LiveSessionError(shell::live_error::NotActive{}))));
  }
  return probe_depth_accuracy(*slot, request, config_path, timing);
}

}  // namespace accuracy
