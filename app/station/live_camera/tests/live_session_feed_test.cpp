// The live-session feed and the link over it, on sessions installed by the
// test factory: what each state of the session answers, waiting and its
// time-outs, the replaced session, pane checks and stereo pairs.

#include "app/station/live_camera/live_session_feed.h"

#include <gtest/gtest.h>

#include "app/station/live_camera/session_camera_link.h"
#include "app/station/live_camera/tests/feed_fixture.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::FeedRig;
using testing::kTinyJpeg;
using testing::member;
using testing::publish;
using testing::stereo_members;

// The not-running text every answer repeats when the slot holds no session.
const std::string kNotRunning(kLiveSessionNotRunning);

// Rebuilds the message a pane refusal carries: unavailable("left eye", "x") gives "left eye pane
// unavailable: x".
std::string unavailable(std::string_view pane, std::string_view text) {
  return std::string(pane) + " pane unavailable: " + std::string(text);
}

// With no session installed, frame and stereo_pair fail at once, and status, reason and describe
// all give the same not-running text; a sleep count of 0 shows no call polled.
TEST(LiveSessionFeed, WithoutASessionEveryAnswerSendsTheOperatorToTheLiveView) {
  FeedRig rig;
  SessionCameraLink link(rig.feed, 500ms);
  EXPECT_EQ(kNotRunning.size(), 171u);

  auto frame = link.frame(StationPane::Left);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().code(), "frame_unavailable");
  EXPECT_EQ(frame.error().message(), unavailable("left eye", kNotRunning));
  EXPECT_EQ(*frame.error().detail_text(), std::nullopt);
  auto pair = link.stereo_pair();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), unavailable("left eye", kNotRunning));

  for (const StationPane pane : kAllPanes) {
    EXPECT_FALSE(link.is_live(pane));
    EXPECT_EQ(link.unavailable_reason(pane), kNotRunning);
    const CameraStatus status = link.status(pane);
    EXPECT_FALSE(status.live);
    EXPECT_EQ(status.reason, kNotRunning);
  }
  EXPECT_EQ(link.describe(), kNotRunning);
  EXPECT_EQ(rig.clock.sleeps.load(), 0) << "no session, no waiting";
}

// Installing session 12 makes every pane live with no reason text, and the description names that
// session id.
TEST(LiveSessionFeed, ARunningSessionIsLiveAndDescribesItself) {
  FeedRig rig;
  rig.install(12);
  SessionCameraLink link(rig.feed, 500ms);
  EXPECT_TRUE(link.is_live(StationPane::Depth));
  EXPECT_EQ(link.unavailable_reason(StationPane::Left), std::nullopt);
  EXPECT_EQ(link.status(StationPane::Right).reason, std::nullopt);
  EXPECT_EQ(link.describe(),
            "pelvaron strict frame-set session 12 (stream 1=depth Depth16, 2=left IR,3=right IR); the station only "
            "reads and never contends");
}

// Poisoning the slot's lock makes is_running false while not_running_reason gives no text;
// describe and pane return the lock-failure text instead of failing harder.
TEST(LiveSessionFeed, APoisonedSlotIsReportedNeverFatal) {
  FeedRig rig;
  rig.install(3);
  if (auto held = rig.slot->current.lock()) held->poison();
  EXPECT_FALSE(rig.feed->is_running(StationPane::Left));
  EXPECT_EQ(rig.feed->not_running_reason(StationPane::Left), std::nullopt);
  const std::string text = "cannot read the pelvaron session state: live session state lock failed";
  EXPECT_EQ(rig.feed->describe(), text);
  EXPECT_EQ(rig.feed->pane(StationPane::Left, 500ms).error(), text);
}

// The sleep counts imply one poll per 20 ms: 500 ms gives 25 sleeps and 1500 ms gives 75. A 7 ms
// time-out still sleeps once, and a zero time-out looks once and never sleeps. The time in the
// message follows format_wait_time.
TEST(LiveSessionFeed, WaitingEndsWithTheTextOfWhatWentWrong) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    int sleeps;  // polls after the first look
    std::string text;
  };
  const std::string no_frames =
      "waited {} and still no new whole frame set (the session is running but produced no frames)";
  // Puts the formatted time into the "{}" of the template, e.g. "500ms" or "1.5s".
  const auto waited = [&](std::string_view time) {
    std::string text = no_frames;
    return text.replace(text.find("{}"), 2, time);
  };
  const std::vector<Case> cases = {
      {"half a second", 500ms, 25, waited("500ms")},
      {"a zero time-out looks once", 0ms, 0, waited("0ms")},
      {"shorter than one poll", 7ms, 1, waited("7ms")},
      {"one and a half seconds", 1500ms, 75, waited("1.5s")},
  };
  for (const Case& c : cases) {
    FeedRig rig;
    rig.install(5);
    SessionCameraLink link(rig.feed, c.timeout);
    auto frame = link.frame(StationPane::Right);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().message(), unavailable("right eye", c.text)) << c.name;
    EXPECT_EQ(rig.clock.sleeps.load(), c.sleeps) << c.name;
  }
}

// On the third sleep a new session (id 6) replaces session 5. The wait stops right there with
// "replaced" instead of running to 500 ms, which is why exactly 3 sleeps are expected.
TEST(LiveSessionFeed, ASessionReplacedWhileWaitingEndsTheWaitAtOnce) {
  FeedRig rig;
  rig.install(5);
  rig.clock.on_sleep = [&] {
    if (rig.clock.sleeps == 3) rig.install(6);
  };
  auto frame = rig.feed->pane(StationPane::Left, 500ms);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "cannot read the strict frame-set session: live session was replaced");
  EXPECT_EQ(rig.clock.sleeps.load(), 3);

  // Clearing the slot's current session during a wait gives "not active" rather than "replaced".
  rig.clock.on_sleep = [&] {
    if (auto current = rig.slot->current.lock()) **current = nullptr;
  };
  EXPECT_EQ(rig.feed->pane(StationPane::Left, 500ms).error(),
            "cannot read the strict frame-set session: live session is not active");
}

// The script publishes set 1 on the first sleep, and the right pane takes it with its member's
// fields: sequence 12 and timestamp 1000 from stereo_members. The depth read with 0 ms finds that
// same set already there, so the sleep count stays at 1.
TEST(LiveSessionFeed, TheFirstFrameSetPublishedWhileWaitingIsTaken) {
  FeedRig rig;
  auto session = rig.install(5);
  rig.script(session, {{1, stereo_members()}});
  auto right = rig.feed->pane(StationPane::Right, 500ms);
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->frame_set_id, "1");
  EXPECT_EQ(right->payload, kTinyJpeg);
  EXPECT_EQ(right->timestamp_us, 1000u);
  EXPECT_EQ(right->sequence, 12u);
  EXPECT_EQ(right->format, PaneFormat::Jpeg);
  auto depth = rig.feed->pane(StationPane::Depth, 0ms);
  ASSERT_TRUE(depth) << depth.error();
  EXPECT_EQ(depth->format, PaneFormat::Depth16Le);
  EXPECT_EQ(std::tie(depth->width, depth->height, depth->stride), std::tuple(2u, 1u, 4u));
  EXPECT_EQ(rig.clock.sleeps.load(), 1);
}

// Each case publishes set 40 with the given members. A missing stream is reported with the stream
// ids the set does have, and a wrong format is reported with its number. A depth request against a
// set whose only depth-like member is stream 4 gets its own explanation.
TEST(LiveSessionFeed, PanesAreCheckedAgainstTheFrameSet) {
  struct Case {
    StationPane pane;
    std::vector<live::FrameSetMember> members;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StationPane::Depth,
       {member(4, 6, kTinyJpeg), member(2, 2, kTinyJpeg), member(3, 2, kTinyJpeg)},
       "this pane is not in the current frame set: the session primary is pseudocolor MJPG (stream 4),and station "
       "depth needs the Depth16 of Raw Depth (stream 1)"},
      {StationPane::Left, {}, "this pane is not in the current frame set (wanted stream 2, the set has only [])"},
      {StationPane::Right,
       {member(1, 1, {0, 0, 0, 0}), member(2, 2, kTinyJpeg)},
       "this pane is not in the current frame set (wanted stream 3, the set has only [1, 2])"},
      {StationPane::Left,
       {member(1, 1, {0, 0, 0, 0}), member(2, 1, kTinyJpeg)},
       "left/right need JPEG (format 2/6); the current frame set gives format 1"},
      {StationPane::Depth,
       {member(1, 2, {0, 0, 0, 0})},
       "depth needs Depth16 (format 1); the current frame set gives format 2"},
  };
  for (const Case& c : cases) {
    FeedRig rig;
    publish(*rig.install(9), 40, c.members);
    auto pane = rig.feed->pane(c.pane, 500ms);
    ASSERT_FALSE(pane) << c.text;
    EXPECT_EQ(pane.error(), c.text);
  }
}

// Equal timestamps are accepted and logged as a shared PTS. Both timestamps at 0 are accepted too,
// with a note that sync cannot be checked.
TEST(LiveSessionFeed, PairsShareOneTimestampOrAreDropped) {
  FeedRig rig;
  auto session = rig.install(5);

  publish(*session, 10, stereo_members(777, 777));
  auto pair = rig.feed->wait_pair(500ms);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->first.timestamp_us, 777u);
  EXPECT_EQ(rig.console.text(), "[station] left/right pair: shared PTS 777 \u00b5s (sequence left 11 / right 12)\n");

  publish(*session, 11, stereo_members(0, 0));
  ASSERT_TRUE(rig.feed->wait_pair(500ms));
  EXPECT_TRUE(rig.console.text().ends_with(
      "[station] left/right pair: the device gave no timestamps for either eye (0/0), so sync cannot be verified "
      "--accepting on same-frame-set grounds only; sequence left 11 / right 12\n"));

  // 5 vs 6 is dropped; the same set is not taken again, the next one is.
  publish(*session, 12, stereo_members(5, 6));
  // The first look sees set 12 (5 vs 6) and drops it with one log line. The first sleep
  // republishes 12, which is not taken or logged again. The second sleep publishes 13 (8/8), which
  // is taken, hence 2 sleeps.
  rig.script(session, {{12, stereo_members(5, 6)}, {13, stereo_members(8, 8)}});
  const int sleeps_before = rig.clock.sleeps;
  pair = rig.feed->wait_pair(500ms);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->first.frame_set_id, "13");
  EXPECT_EQ(rig.clock.sleeps - sleeps_before, 2);
  EXPECT_TRUE(rig.console.text().ends_with(
      "[station] dropping a frame set whose left/right timestamps disagree (left 5 \u00b5s vs right 6 \u00b5s); "
      "waiting for the next pair\n"
      "[station] left/right pair: shared PTS 8 \u00b5s (sequence left 11 / right 12)\n"));
}

// Every fifth sleep publishes a new set with left 100+id and right 200+id, which never match. With
// 100 ms there are five sleeps, so only set 2 appears after set 1, and the error names its
// timestamps, 102 and 202.
TEST(LiveSessionFeed, PairsThatNeverMatchNameTheLastTimestamps) {
  FeedRig rig;
  auto session = rig.install(5);
  publish(*session, 1, stereo_members(5, 6));
  auto next = std::make_shared<std::uint64_t>(2);
  rig.clock.on_sleep = [&, session, next] {
    if (rig.clock.sleeps % 5 != 0) return;
    const std::uint64_t id = (*next)++;
    publish(*session, id, stereo_members(100 + id, 200 + id));
  };
  auto pair = rig.feed->wait_pair(100ms);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(),
            "waited 100ms and never got a left/right pair sharing one PTS (last seen: left 102 \u00b5s, right 202 "
            "\u00b5s) --the device feeds one pre-GDC pair to both eyes, so different timestamps mean different "
            "instants");

  // When no set is ever published, a positive time-out reports no "new" whole frame set, while a
  // zero time-out drops the word "new".
  FeedRig empty;
  empty.install(5);
  EXPECT_EQ(empty.feed->wait_pair(40ms).error(),
            "waited 40ms and still no new whole frame set (the session is running but produced no frames)");
  EXPECT_EQ(empty.feed->wait_pair(0ms).error(),
            "waited 0ms and still no whole frame set (the session is running but produced no frames)");
}

// A pair asked for after another set comes from a newer one: a stalled
// camera answers nothing new rather than that set again.
TEST(LiveSessionFeed, APairAfterASetComesFromANewerOne) {
  // Asking for a set newer than 13 while 13 is the newest fails and names the set it is stuck at.
  // Once the script republishes 13 (ignored) and then 14, the pair comes from 14.
  FeedRig rig;
  auto session = rig.install(5);
  publish(*session, 13, stereo_members(8, 8));
  auto stuck = rig.feed->wait_pair(60ms, "13");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            "waited 60ms and still no new whole frame set (frame set stuck at 13) (the session is running but "
            "produced no frames)");
  rig.script(session, {{13, stereo_members(8, 8)}, {14, stereo_members(9, 9)}});
  auto pair = rig.feed->wait_pair(500ms, "13");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->first.frame_set_id, "14");
  EXPECT_EQ(pair->first.timestamp_us, 9u);
}

// The stuck set 44 is named in the error, and 60 ms runs three sleeps before giving up.
TEST(LiveSessionFeed, AWaitForANewerSetNamesTheSetItIsStuckAt) {
  FeedRig rig;
  auto session = rig.install(5);
  publish(*session, 44, stereo_members());
  auto set = rig.feed->wait_for_frame_set("5", true, "44", 60ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(),
            "waited 60ms and still no new whole frame set (frame set stuck at 44) (the session is running but "
            "produced no frames)");
  EXPECT_EQ(rig.clock.sleeps.load(), 3);
}

}  // namespace
}  // namespace station
