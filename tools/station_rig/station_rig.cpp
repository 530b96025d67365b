#include "tools/station_rig/station_rig.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace station_rig {
namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

calib::GrayImage plain(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
  calib::GrayImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(std::size_t{width} * height, grey);
  return image;
}

}  // namespace

struct StationRig::Shared {
  struct Kept {
    Publication publication;
    std::shared_ptr<const calib::GrayImage> left, right;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable published;
  RigKnobs knobs;
  std::deque<Kept> kept;  // oldest first
  std::vector<Publication> log;
  std::vector<Served> served;
  // The pair each recent exposure got, so its other eye gets the same one
  // even if that pair has left `kept` in between.
  std::map<std::int64_t, Kept> answered;  // by exposure time
  std::uint32_t width = 0, height = 0;
  std::uint8_t background = 120;
};

StationRig::StationRig(const sim_arm::SimArm& arm, RigOptions options)
    : arm_(arm),
      options_(std::move(options)),
      rig_(calib::testing::reference_rig(options_.width, options_.height)),
      shared_(std::make_shared<Shared>()) {
  shared_->width = options_.width;
  shared_->height = options_.height;
  shared_->background = options_.render.background;
}

std::unique_ptr<StationRig> StationRig::start(const sim_arm::SimArm& arm, RigOptions options) {
  std::unique_ptr<StationRig> rig(new StationRig(arm, std::move(options)));
  rig->thread_ = std::jthread([raw = rig.get()](std::stop_token stop) { raw->run(stop); });
  return rig;
}

StationRig::~StationRig() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

calib::testing::BoardPose drifted_pose(const ArmModel& model, const calib::testing::StereoRig& rig,
                                       const Counts& counts, double drift_px) {
  CameraTurn turn = camera_turn(model, counts);
  turn.yaw_rad += drift_px / rig.left.fx;
  return board_pose(model, turn);
}

void StationRig::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "station-rig");
  std::optional<Counts> rendered;
  RigKnobs rendered_knobs;
  double drift = 0;
  std::int64_t last_drift_ns = 0;
  std::uint64_t generation = 0;
  while (!stop.stop_requested()) {
    const std::int64_t read_ns = monotonic_ns();
    const Counts counts = arm_.positions();
    RigKnobs knobs;
    {
      std::lock_guard lock(shared_->mutex);
      knobs = shared_->knobs;
    }
    const bool drifting = knobs.drift_px != 0;
    const bool drift_due =
        drifting && read_ns - last_drift_ns >= std::chrono::nanoseconds(knobs.drift_every).count();
    const bool knobs_changed = knobs.board_hidden != rendered_knobs.board_hidden ||
                               knobs.eyes_swapped != rendered_knobs.eyes_swapped ||
                               knobs.drift_px != rendered_knobs.drift_px;
    if (rendered == counts && !knobs_changed && !drift_due) {
      std::this_thread::sleep_for(options_.poll);
      continue;
    }
    if (!drifting) drift = 0;
    else if (drift_due && rendered) drift += knobs.drift_px;
    if (drift_due) last_drift_ns = read_ns;
    Shared::Kept kept;
    if (knobs.board_hidden) {
      auto background = std::make_shared<calib::GrayImage>(plain(options_.width, options_.height, options_.render.background));
      kept.left = background;
      kept.right = background;
    } else {
      calib::testing::RenderedPair pair = calib::testing::render_pair(
          rig_, drifted_pose(options_.model, rig_, counts, drift), options_.board, options_.render);
      kept.left = std::make_shared<calib::GrayImage>(std::move(pair.left.image));
      kept.right = std::make_shared<calib::GrayImage>(std::move(pair.right.image));
    }
    if (knobs.eyes_swapped) std::swap(kept.left, kept.right);
    {
      std::lock_guard lock(shared_->mutex);
      // Stamped under the lock: an exposure already answered before this
      // pair is in (its frame dequeued, so its time has passed) can never
      // count as after it, and its other eye sees the same pair.
      const std::int64_t done_ns = monotonic_ns();
      kept.publication = Publication{.generation = ++generation,
                                     .published_ns = done_ns,
                                     .counts = counts,
                                     .drift_px = drift,
                                     .render_ms = static_cast<double>(done_ns - read_ns) / 1e6};
      shared_->log.push_back(kept.publication);
      shared_->kept.push_back(std::move(kept));
      while (shared_->kept.size() > options_.history) shared_->kept.pop_front();
    }
    shared_->published.notify_all();
    rendered = counts;
    rendered_knobs = knobs;
  }
}

kvz::sim::InfraredSource StationRig::picture_source() const {
  return [shared = shared_](bool right, std::uint32_t width, std::uint32_t height,
                            std::int64_t exposure_ns) -> kvz::sim::InfraredPicture {
    std::lock_guard lock(shared->mutex);
    const Shared::Kept* chosen = nullptr;
    if (auto it = shared->answered.find(exposure_ns); it != shared->answered.end()) chosen = &it->second;
    if (!chosen) {
      for (const Shared::Kept& kept : shared->kept) {
        if (kept.publication.published_ns < exposure_ns) chosen = &kept;
      }
      // Older than every kept pair (a reader far behind, or taken before
      // the first render): the oldest is the nearest to its time.
      if (!chosen && !shared->kept.empty()) chosen = &shared->kept.front();
      // Before the first render the answer is "nothing yet" (generation 0),
      // and it too holds for the exposure's other eye.
      chosen = &shared->answered.emplace(exposure_ns, chosen ? *chosen : Shared::Kept{}).first->second;
    }
    // Kept for ten seconds of exposure time: a reader that lags far behind
    // the other eye's (seconds, on a loaded machine) still finds what that
    // eye was given.
    constexpr std::int64_t kAnsweredWindowNs = 10'000'000'000;
    while (!shared->answered.empty() && shared->answered.begin()->first < exposure_ns - kAnsweredWindowNs &&
           &shared->answered.begin()->second != chosen) {
      shared->answered.erase(shared->answered.begin());
    }
    constexpr std::size_t kServedLimit = 100'000;
    const std::uint64_t generation = chosen->publication.generation;
    if (shared->served.size() < kServedLimit) shared->served.push_back({exposure_ns, right, generation});
    // Another size than the rig renders (or nothing yet) is a plain picture:
    // the rig renders one size only, and never on the camera's threads.
    if (generation == 0 || width != shared->width || height != shared->height) {
      return {std::vector<std::uint8_t>(std::size_t{width} * height, shared->background),
              generation == 0 ? 0 : ~std::uint64_t{0} - generation};
    }
    const calib::GrayImage& image = right ? *chosen->right : *chosen->left;
    return {image.pixels, generation};
  };
}

void StationRig::set_knobs(RigKnobs knobs) {
  std::lock_guard lock(shared_->mutex);
  shared_->knobs = knobs;
}

std::vector<Publication> StationRig::publications() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log;
}

std::vector<Served> StationRig::served() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->served;
}

std::optional<std::pair<calib::GrayImage, calib::GrayImage>> StationRig::pictures(std::uint64_t generation) const {
  std::lock_guard lock(shared_->mutex);
  for (const Shared::Kept& kept : shared_->kept) {
    if (kept.publication.generation == generation) return std::pair{*kept.left, *kept.right};
  }
  return std::nullopt;
}

std::optional<Publication> StationRig::wait_for_counts(const Counts& counts, std::chrono::milliseconds within) const {
  std::unique_lock lock(shared_->mutex);
  // From the newest publication on: the caller has just moved the arm, and
  // on a busy machine the renderer may have drawn the move before this call.
  const std::size_t from = shared_->log.empty() ? 0 : shared_->log.size() - 1;
  std::optional<Publication> found;
  shared_->published.wait_for(lock, within, [&] {
    for (std::size_t i = from; i < shared_->log.size(); ++i) {
      if (shared_->log[i].counts == counts && shared_->log[i].drift_px == 0) found = shared_->log[i];
    }
    return found.has_value();
  });
  return found;
}

std::pair<std::vector<calib::Point2>, std::vector<calib::Point2>> StationRig::true_corners(const Counts& counts) const {
  return calib::testing::true_corners(rig_, board_pose(options_.model, counts), options_.board);
}

void freeze_camera(kvz::sim::World& world, kvz::sim::CameraId camera, bool frozen) {
  world.set_camera_stalled(camera, frozen);
}

kvz::sim::CameraConfig rig_camera(const StationRig& rig, bool lossless) {
  kvz::sim::CameraConfig config = kvz::sim::default_camera();
  config.infrared_source = rig.picture_source();
  config.lossless = lossless;
  return config;
}

}  // namespace station_rig
