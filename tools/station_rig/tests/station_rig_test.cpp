// The rig on the real road: the simulated camera with the rig's pictures,
// the application's live session, the station's feed and camera link, and
// the simulated arm on its pseudo-terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "app/live_session/tests/live_fixture.h"
#include "app/station/live_camera/live_session_feed.h"
#include "app/station/live_camera/session_camera_link.h"
#include "base/unique_fd.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "tools/sim_arm/wire.h"
#include "tools/station_rig/arm_and_rig.h"
#include "tools/station_rig/fixture.h"
#include "tools/station_rig/station_rig.h"

namespace station_rig {
namespace {

using namespace std::chrono_literals;

struct Detected {
  std::vector<calib::Point2> left, right;
};

double centre_x(const std::vector<calib::Point2>& corners) {
  double sum = 0;
  for (const auto& c : corners) sum += c.x;
  return sum / static_cast<double>(corners.size());
}
double centre_y(const std::vector<calib::Point2>& corners) {
  double sum = 0;
  for (const auto& c : corners) sum += c.y;
  return sum / static_cast<double>(corners.size());
}
double pitch(const std::vector<calib::Point2>& corners) {
  return std::hypot(corners.back().x - corners.front().x, corners.back().y - corners.front().y);
}
std::optional<std::vector<calib::Point2>> detect(const std::vector<std::uint8_t>& jpeg, const calib::testing::BoardSpec& board) {
  auto grey = calib::decode_grayscale_image(jpeg);
  if (!grey) return std::nullopt;
  auto found = calib::detect_chessboard_opencv(*grey, board.cols, board.rows);
  if (!found) return std::nullopt;
  return found->corners;
}

// The arm's moves run on this clock, so a test paces a travel by what the
// rig and the camera have done, never by how fast this machine renders.
struct PacedArmClock {
  base::ManualClock arm_clock;
};

class RigOnLiveSession : public PacedArmClock, public ArmAndRig, public live::LiveOnSimulatedCamera {
 protected:
  RigOnLiveSession() : ArmAndRig(&arm_clock), live::LiveOnSimulatedCamera(rig_camera(*rig)) {}

  void SetUp() override {
    ASSERT_EQ(start(depth_request()), "json \"1\"");
    feed_ = std::make_shared<station::LiveSessionFeed>(std::shared_ptr<live::LiveSessionSlot>(live_, &live_->slot()));
    link_ = std::make_unique<station::SessionCameraLink>(feed_, 5s);
  }
  void TearDown() override {
    link_.reset();
    feed_.reset();
    live::LiveOnSimulatedCamera::TearDown();
  }

  const calib::testing::BoardSpec& board() const { return rig->options().board; }

  // The two JPEGs of one frame set, checked for one timestamp on the feed.
  std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> jpeg_pair() {
    auto pair = link_->stereo_pair();
    if (!pair) return std::nullopt;
    auto* left = std::get_if<station::station_frame::Image>(&pair->first);
    auto* right = std::get_if<station::station_frame::Image>(&pair->second);
    if (!left || !right) return std::nullopt;
    return std::pair{left->bytes, right->bytes};
  }

  // Sets the arm at rest and waits until a frame set shows it: detections
  // in both eyes within 0.5 px of the truth. Frame sets in flight may still
  // show the previous position, so it looks at several.
  Detected at(const Counts& counts) {
    arm->set_positions(counts);
    EXPECT_TRUE(rig->wait_for_counts(counts, 10s)) << "the rig never rendered these counts";
    const auto [left_truth, right_truth] = rig->true_corners(counts);
    double last_left = 1e9, last_right = 1e9;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto pair = jpeg_pair();
      if (!pair) continue;
      auto left = detect(pair->first, board());
      auto right = detect(pair->second, board());
      last_left = left ? worst_corner_error(*left, left_truth) : 1e9;
      last_right = right ? worst_corner_error(*right, right_truth) : 1e9;
      if (last_left < 0.5 && last_right < 0.5) return {*left, *right};
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no frame set showed the counts; worst corner errors " << last_left << " / " << last_right;
    return {};
  }

  std::shared_ptr<station::LiveSessionFeed> feed_;
  std::unique_ptr<station::SessionCameraLink> link_;
};

TEST_F(RigOnLiveSession, OneFrameSetCarriesBothEyesOfTheBoardAtTheArmsCounts) {
  auto pair = feed_->wait_pair(5s);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->first.timestamp_us, pair->second.timestamp_us);
  EXPECT_EQ(pair->first.frame_set_id, pair->second.frame_set_id);

  Counts counts = rig->options().model.park;
  counts[0] += 12;
  counts[1] -= 7;
  const Detected seen = at(counts);
  EXPECT_EQ(seen.left.size(), std::size_t{board().cols} * board().rows);
  // The eyes differ by the baseline's disparity: the right eye sees the
  // board further left.
  if (!seen.left.empty()) {
    EXPECT_GT(centre_x(seen.left) - centre_x(seen.right), 20.0);
  }
}

TEST_F(RigOnLiveSession, StepsOfFortyCountsMoveTheBoardAsTheModelSays) {
  struct Sweep {
    int axis;
    double (*measure)(const std::vector<calib::Point2>&);
    double least_step, most_step;  // per +40 counts
  };
  const std::vector<Sweep> sweeps = {
      {0, centre_x, 30, 60},
      {1, centre_y, 30, 60},
      {2, pitch, 2, 60},
  };
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(::testing::Message() << "axis " << sweep.axis + 1);
    std::optional<double> previous;
    for (int step = -1; step <= 1; ++step) {
      Counts counts = rig->options().model.park;
      counts[sweep.axis] = static_cast<std::uint16_t>(counts[sweep.axis] + 40 * step);
      const Detected seen = at(counts);
      if (seen.left.empty()) return;
      const double value = sweep.measure(seen.left);
      const double model = sweep.measure(rig->true_corners(counts).first);
      EXPECT_NEAR(value, model, 0.5);
      if (previous) {
        EXPECT_GE(value - *previous, sweep.least_step);
        EXPECT_LE(value - *previous, sweep.most_step);
      }
      previous = value;
    }
  }
}

// Sends one exact move per axis over the arm's own line, as the station does.
void travel(const sim_arm::SimArm& arm, int axis, std::uint16_t to, std::uint16_t time) {
  base::UniqueFd port(::open(arm.port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(port.valid());
  termios settings{};
  ASSERT_EQ(::tcgetattr(port.get(), &settings), 0);
  ::cfmakeraw(&settings);
  ASSERT_EQ(::tcsetattr(port.get(), TCSANOW, &settings), 0);
  const sim_arm::Bytes frame = sim_arm::build_frame(
      0xFF, 0x33,
      sim_arm::Bytes{static_cast<std::uint8_t>(axis + 1), static_cast<std::uint8_t>(to & 0xff),
                     static_cast<std::uint8_t>(to >> 8), static_cast<std::uint8_t>(time & 0xff),
                     static_cast<std::uint8_t>(time >> 8)});
  const std::size_t total = arm.received_bytes().size() + frame.size();
  ASSERT_EQ(::write(port.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // Acted on before the arm's time moves on, so the move starts at once.
  ASSERT_TRUE(arm.wait_for_total_bytes(total, 5s));
}

TEST_F(RigOnLiveSession, WhileTheArmTravelsBothEyesOfEveryExposureShowOnePublishedPair) {
  ASSERT_TRUE(feed_->wait_pair(5s));
  const std::size_t served_before = rig->served().size();
  const std::size_t published_before = rig->publications().size();
  // The arm's time moves on a count (5 ms) once the rig has drawn where the
  // arm is, so every count of the travel is rendered however slowly this
  // machine renders, and the rig publishes pair after pair among the
  // exposures: a rig that gave each eye the newest pair, whatever the
  // exposure's time, would sooner or later give the two eyes of one exposure
  // pairs on either side of a render. It waits while the camera has read
  // both eyes of no exposure taken after the render ten steps back, so
  // exposures are taken all along the travel however slowly the camera
  // keeps up, and every exposure still unread was taken after a pair the rig
  // keeps.
  constexpr auto kStep = 5ms;
  constexpr std::size_t kRendersAhead = 10;
  const auto both_eyes_read_after = [&](std::int64_t published_ns) {
    return eventually([&] {
      const std::vector<Served> served = rig->served();
      std::map<std::int64_t, std::set<bool>> eyes;
      for (std::size_t i = served_before; i < served.size(); ++i) {
        if (served[i].exposure_ns > published_ns) eyes[served[i].exposure_ns].insert(served[i].right);
      }
      return std::any_of(eyes.begin(), eyes.end(), [](const auto& exposure) { return exposure.second.size() == 2; });
    });
  };
  std::vector<std::int64_t> drawn_ns;
  // There and back twice: 240 counts each way, about 1.2 s of the arm's
  // time at 0.2 counts a millisecond.
  const Counts park = rig->options().model.park;
  for (const int leg : {240, 0, 240, 0}) {
    Counts target = park;
    target[0] = static_cast<std::uint16_t>(park[0] + leg);
    travel(*arm, 0, target[0], 65'000);
    for (int step = 1;; ++step) {
      arm_clock.advance(kStep);
      const Counts now = arm->positions();
      const auto drawn = rig->wait_for_counts(now, 10s);
      ASSERT_TRUE(drawn) << "the rig never rendered the travel at axis 1 " << now[0];
      drawn_ns.push_back(drawn->published_ns);
      if (drawn_ns.size() > kRendersAhead) {
        ASSERT_TRUE(both_eyes_read_after(drawn_ns[drawn_ns.size() - 1 - kRendersAhead]))
            << "the camera showed no exposure taken after the travel was rendered at axis 1 " << now[0];
      }
      if (now == target) break;
      ASSERT_LT(step, 400) << "the arm never reached the end of its travel (axis 1 at " << now[0] << ")";
    }
  }
  ASSERT_TRUE(both_eyes_read_after(drawn_ns.back())) << "the camera showed no exposure taken after the travel's end";

  const std::vector<Served> served = rig->served();
  std::map<std::int64_t, std::set<std::uint64_t>> per_exposure;
  std::map<std::int64_t, std::string> answers;
  for (std::size_t i = served_before; i < served.size(); ++i) {
    per_exposure[served[i].exposure_ns].insert(served[i].generation);
    answers[served[i].exposure_ns] += fmt::format(" {}:{}", served[i].right ? "right" : "left", served[i].generation);
  }
  std::set<std::uint64_t> generations;
  for (const auto& [exposure, seen] : per_exposure) {
    EXPECT_EQ(seen.size(), 1u) << "exposure at " << exposure << " ns mixes pairs:" << answers[exposure];
    generations.insert(seen.begin(), seen.end());
  }
  const std::size_t renders = rig->publications().size() - published_before;
  std::printf("[station rig] travel: %zu renders among %zu exposures\n", renders, per_exposure.size());
  EXPECT_GE(renders, 3u) << "the travel was not rendered on the way";
  EXPECT_GE(generations.size(), 2u) << "the camera did not show the travel";
}

TEST_F(RigOnLiveSession, KnobsHideTheBoardAndSwapTheEyes) {
  Counts counts = rig->options().model.park;
  const Detected plain = at(counts);
  ASSERT_FALSE(plain.left.empty());

  rig->set_knobs({.eyes_swapped = true});
  counts[0] += 1;  // a fresh render, so no frame set of the old pictures counts
  arm->set_positions(counts);
  ASSERT_TRUE(rig->wait_for_counts(counts, 10s));
  const auto truth = rig->true_corners(counts);
  bool swapped = false;
  for (int attempt = 0; attempt < 100 && !swapped; ++attempt) {
    auto pair = jpeg_pair();
    if (!pair) continue;
    auto left = detect(pair->first, board());
    swapped = left && worst_corner_error(*left, truth.second) < 0.5;
  }
  EXPECT_TRUE(swapped) << "the left picture never became the right eye's";

  rig->set_knobs({.board_hidden = true});
  counts[0] += 1;
  arm->set_positions(counts);
  ASSERT_TRUE(rig->wait_for_counts(counts, 10s));
  std::this_thread::sleep_for(300ms);
  auto pair = jpeg_pair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(detect(pair->first, board()));
  EXPECT_FALSE(detect(pair->second, board()));
}

TEST_F(RigOnLiveSession, AMovingBoardSlidesByTheKnobsPixelsBetweenRenders) {
  rig->set_knobs({.drift_px = 6, .drift_every = 50ms});
  const auto drifted = [&] {
    const auto log = rig->publications();
    return std::count_if(log.begin(), log.end(), [](const Publication& p) { return p.drift_px != 0; });
  };
  ASSERT_TRUE(eventually([&] { return drifted() >= 5; }));
  rig->set_knobs({.drift_px = 6, .drift_every = 60'000ms});  // hold still while the kept pictures are read
  const std::vector<Publication> log = rig->publications();
  std::vector<double> centres;
  for (auto it = log.rbegin(); it != log.rend() && centres.size() < 4; ++it) {
    if (it->drift_px == 0) break;
    auto pictures = rig->pictures(it->generation);
    if (!pictures) break;
    auto found = calib::detect_chessboard_opencv(pictures->first, board().cols, board().rows);
    ASSERT_TRUE(found);
    centres.push_back(centre_x(found->corners));
  }
  ASSERT_GE(centres.size(), 3u);
  for (std::size_t i = 1; i < centres.size(); ++i) EXPECT_NEAR(centres[i - 1] - centres[i], 6.0, 1.5);
}

TEST_F(RigOnLiveSession, AFrozenCameraDeliversNoNewFrameSets) {
  ASSERT_TRUE(feed_->wait_pair(5s));
  auto id = feed_->session_id_or_reason();
  ASSERT_TRUE(id) << id.error();
  freeze_camera(world_, camera_, true);
  // Frames in flight may still land after the stall (slowly on a loaded
  // machine): the newest set must hold across a pause first.
  const auto newest = [&] {
    auto set = feed_->wait_for_frame_set(*id, false, std::nullopt, 1s);
    return set ? std::to_string(set->frame_set_id) : std::string();
  };
  std::string before = newest();
  for (int tries = 0; tries < 40; ++tries) {
    std::this_thread::sleep_for(300ms);
    std::string now = newest();
    if (now == before) break;
    before = std::move(now);
  }
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(feed_->wait_for_frame_set(*id, true, before, 500ms));
  freeze_camera(world_, camera_, false);
  EXPECT_TRUE(feed_->wait_for_frame_set(*id, true, before, 5s));
}

// How long the rig takes from reading the counts to publishing a pair.
TEST(StationRigLatency, RenderLatencyAtBothInfraredSizes) {
  for (auto [width, height] : {std::pair{640u, 400u}, std::pair{1280u, 800u}}) {
    ArmAndRig parts;
    RigOptions options;
    options.width = width;
    options.height = height;
    parts.rig.reset();
    parts.rig = StationRig::start(*parts.arm, options);
    Counts counts = options.model.park;
    std::vector<double> latencies;
    for (int i = 0; i < 8; ++i) {
      counts[0] = static_cast<std::uint16_t>(counts[0] + 5);
      parts.arm->set_positions(counts);
      auto publication = parts.rig->wait_for_counts(counts, 20s);
      ASSERT_TRUE(publication);
      latencies.push_back(publication->render_ms);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("[station rig] render latency %ux%u: median %.1f ms, worst %.1f ms (plus up to %lld ms polling)\n",
                width, height, latencies[latencies.size() / 2], latencies.back(),
                static_cast<long long>(options.poll.count()));
  }
}

}  // namespace
}  // namespace station_rig
