// The polling commands: the handshake over a test session fed with
// synthetic frames, the rest on a session of the simulated camera through
// the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/live_session/acquisition_worker.h"
#include "app/live_session/frame_commands.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/shell/frame_request.h"
#include "app/shell/tests/contract_check.h"

namespace live {
namespace {

using base::json::Ordered;

// A tiny JPEG-like payload between SOI and EOI markers; mark tells the frames apart. Stream 1 gets
// format 1, every other stream format 2.
std::shared_ptr<const StreamFrame> jpeg(std::uint32_t stream, std::uint64_t timestamp, std::uint8_t mark) {
  auto frame = std::make_shared<StreamFrame>();
  frame->stream_id = stream;
  frame->format_id = stream == 1 ? 1 : 2;
  frame->sync_timestamp = timestamp;
  frame->sync_flags = kSyncPresent;
  frame->payload = {0xFF, 0xD8, mark, 0xFF, 0xD9};
  return frame;
}

class StreamHandshake : public ::testing::Test {
 protected:
  void publish(std::shared_ptr<const StreamFrame> frame) {
    // Publishes directly, bypassing accept_stream_frame, so no frame is dropped, held or paired
    // here.
    publish_stream_frame(**session_->shared->stream_table.lock(), std::move(frame));
  }
  // Renders a poll as "stream@token " per descriptor, "null" when nothing is new, or "error". The
  // session id is always "7".
  std::string poll(StreamIds streams = std::nullopt, StreamIds active = std::nullopt) {
    auto result = poll_stream_frames(slot_, "7", streams, active, clock_);
    if (!result) return "error";
    if (result->is_null()) return "null";
    std::string out;
    for (const auto& frame : (*result)["frames"]) {
      out += std::to_string(frame["streamId"].get<int>()) + "@" + frame["token"].get<std::string>() + " ";
    }
    return out;
  }
  base::ManualClock clock_;
  LiveSessionSlot slot_;
  // Session 7 is installed, so any other id answers LIVE_SESSION_REPLACED.
  std::shared_ptr<LiveSession> session_ = install_test_session(slot_, 7);
};

TEST_F(StreamHandshake, EachStreamWaitsForItsFetchBeforeANewDescriptor) {
  publish(jpeg(3, 1, 1));
  publish(jpeg(2, 1, 2));
  publish(jpeg(4, 1, 3));
  // Tokens follow publish order (stream 3 got 1, stream 2 got 2, stream 4 got 3), while
  // descriptors come out in stream id order.
  EXPECT_EQ(poll(), "2@2 3@1 4@3 ");
  EXPECT_EQ(poll(), "null");
  publish(jpeg(2, 2, 4));
  EXPECT_EQ(poll(), "null");  // token 2 not fetched yet
  // Fetching token 2 releases stream 2, so its waiting frame with token 4 is described next.
  ASSERT_TRUE(stream_frame_bytes(slot_, "7", 2, "2").has_value());
  EXPECT_EQ(poll(), "2@4 ");
  ASSERT_TRUE(stream_frame_bytes(slot_, "7", 3, "1").has_value());
  EXPECT_EQ(poll(), "null");  // nothing newer on stream 3
  // The same token twice, until a newer frame of that stream is described.
  EXPECT_EQ(stream_frame_bytes(slot_, "7", 2, "4").value(), (Bytes{0xFF, 0xD8, 4, 0xFF, 0xD9}));
  EXPECT_TRUE(stream_frame_bytes(slot_, "7", 2, "4").has_value());
  publish(jpeg(2, 3, 5));
  EXPECT_EQ(poll(), "2@5 ");
  // Once token 5 is described, token 4 is refused, and so is its zero-padded spelling.
  EXPECT_FALSE(stream_frame_bytes(slot_, "7", 2, "4").has_value());
  EXPECT_FALSE(stream_frame_bytes(slot_, "7", 2, "04").has_value());
  EXPECT_TRUE(stream_frame_bytes(slot_, "7", 4, "3").has_value());
  const auto& c = (*session_->shared->stream_table.lock())->counters;
  // Six polls were made. Stream 2 was fetched three times and stream 3 once, while stream 4's
  // fetch leaves the four-slot array untouched.
  EXPECT_EQ(c.polls, 6u);
  EXPECT_EQ(c.fetched, (std::array<std::uint64_t, 4>{0, 0, 3, 1}));  // stream 4 never counted
}

TEST_F(StreamHandshake, AnInactiveStreamIsDescribedAgainWhenActiveAgain) {
  publish(jpeg(2, 1, 1));
  publish(jpeg(3, 1, 2));
  EXPECT_EQ(poll(), "2@1 3@2 ");
  EXPECT_EQ(poll(std::nullopt, std::vector<std::uint32_t>{3}), "null");
  // Stream 2, left out of the active set for one poll, is described again with the same token,
  // while stream 3 is not.
  EXPECT_EQ(poll(), "2@1 ");
  // Selected but inactive streams answer nothing; active but unselected too.
  publish(jpeg(1, 2, 3));
  EXPECT_EQ(poll(std::vector<std::uint32_t>{2}, std::vector<std::uint32_t>{1, 2}), "null");
  // Stream 1's frame appears once it is selected with every stream active.
  EXPECT_EQ(poll(std::vector<std::uint32_t>{1}), "1@3 ");
}

TEST_F(StreamHandshake, DescriptorsHaveTheTwelveKeysInOrder) {
  auto frame = std::make_shared<StreamFrame>(*jpeg(2, 123, 0));
  frame->width = 640;
  frame->height = 400;
  frame->native_sequence = 9;
  frame->device_timestamp_us = 456;
  publish(frame);
  auto result = poll_stream_frames(slot_, "7", std::nullopt, std::nullopt, clock_);
  ASSERT_TRUE(result.has_value());
  // The 64-bit values frameSetId (the sync timestamp), deviceTimestampUs and token are JSON
  // strings. strideBytes is 0 because jpeg() leaves it unset, and dataSize counts the five payload
  // bytes.
  EXPECT_EQ(base::json::dump_compact((*result)["frames"][0]),
            R"({"streamId":2,"frameSetId":"123","formatId":2,"width":640,"height":400,"strideBytes":0,)"
            R"("nativeSequence":9,"deviceTimestampUs":"456","syncFlags":1,"token":"1","mediaType":"image/jpeg",)"
            R"("dataSize":5})");
}

TEST_F(StreamHandshake, ErrorsOnEveryOperation) {
  using shell::live_session_command_error;
  // Maps each failure to the code string its command would answer.
  const auto code = [](const LiveSessionError& error) { return std::string(live_session_command_error(error).code); };
  const auto errors = [&](const char* id) {
    // The same six operations, in the same order, for every state below.
    return std::vector<std::string>{
        code(poll_frame_set(slot_, id, std::nullopt).error()),
        code(frame_set_member_bytes(slot_, id, "1", 1).error()),
        code(poll_stream_frames(slot_, id, std::nullopt, std::nullopt, clock_).error()),
        code(stream_frame_bytes(slot_, id, 1, "1").error()),
        code(sample_frame_set_depth(slot_, id, "1", 0, 0).error()),
        code(live_session_statistics(slot_, id).error()),
    };
  };
  EXPECT_EQ(errors("8"), std::vector<std::string>(6, "LIVE_SESSION_REPLACED"));
  // Poisoning both locks fails every operation with STATE_FAILED even under the right id.
  session_->shared->stream_table.lock()->poison();
  session_->shared->newest_frame_set.lock()->poison();
  EXPECT_EQ(errors("7"), std::vector<std::string>(6, "LIVE_SESSION_STATE_FAILED"));
  (*slot_.current.lock())->reset();
  EXPECT_EQ(errors("7"), std::vector<std::string>(6, "LIVE_SESSION_NOT_STARTED"));
}

// A depth set whose pixel (x, y) holds value(x, y).
std::vector<FrameSetMember> depth_set(std::uint32_t width, std::uint32_t height, std::uint64_t stamp) {
  // Stride is exactly 2*width. Pixel i holds i+1, except the last, which holds 65535. Example: in
  // 4x3, (1,0) holds 2 and (3,2) holds 65535.
  FrameSetMember depth{.device_timestamp_us = stamp + 5, .stream_id = 1, .format_id = 1, .width = width,
                       .height = height, .stride_bytes = 2 * width};
  depth.payload.resize(std::size_t{2} * width * height);
  for (std::uint32_t i = 0; i < width * height; ++i) {
    const std::uint16_t value = i == width * height - 1 ? 65535 : static_cast<std::uint16_t>(i + 1);
    depth.payload[2 * i] = static_cast<std::uint8_t>(value);
    depth.payload[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  // Left and right are JPEG members on streams 2 and 3, stamped stamp and stamp+9, while depth
  // gets stamp+5.
  FrameSetMember left{.payload = {0xFF, 0xD8, 0xFF, 0xD9}, .device_timestamp_us = stamp, .stream_id = 2,
                      .format_id = 2, .width = width, .height = height};
  FrameSetMember right = left;
  right.stream_id = 3;
  right.device_timestamp_us = stamp + 9;
  return {depth, left, right};
}

TEST_F(StreamHandshake, FrameSetsPollMembersAndSamples) {
  EXPECT_TRUE(poll_frame_set(slot_, "7", std::nullopt).value().is_null());
  // Set 11 is replaced by 12 before it is delivered, which counts one consumer replacement.
  publish_frame_set(*session_->shared, depth_set(4, 3, 100), 11);
  publish_frame_set(*session_->shared, depth_set(4, 3, 200), 12);
  EXPECT_EQ((*session_->shared->statistics.lock())->consumer_replaced, 1u);
  // Asking for sets after the newest (12) answers null and leaves it undelivered; asking after 11
  // returns 12 and marks it delivered.
  EXPECT_TRUE(poll_frame_set(slot_, "7", std::string("12")).value().is_null());
  EXPECT_FALSE((**session_->shared->newest_frame_set.lock())->delivered);
  const Ordered set = poll_frame_set(slot_, "7", std::string("11")).value();
  EXPECT_EQ(base::json::dump_compact(set),
            R"({"sessionId":"7","frameSetId":"12","nativeTimestampUs":"200","members":[)"
            R"({"streamId":1,"formatId":1,"width":4,"height":3,"strideBytes":8,"mediaType":"depth16le","dataSize":24},)"
            R"({"streamId":2,"formatId":2,"width":4,"height":3,"strideBytes":0,"mediaType":"image/jpeg","dataSize":4},)"
            R"({"streamId":3,"formatId":2,"width":4,"height":3,"strideBytes":0,"mediaType":"image/jpeg","dataSize":4}]})");
  EXPECT_TRUE((**session_->shared->newest_frame_set.lock())->delivered);
  EXPECT_EQ(frame_set_member_bytes(slot_, "7", "12", 2).value(), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_TRUE(std::holds_alternative<shell::live_error::FrameSetReplaced>(
      frame_set_member_bytes(slot_, "7", "11", 2).error()));
  EXPECT_TRUE(
      std::holds_alternative<shell::live_error::MemberMissing>(frame_set_member_bytes(slot_, "7", "12", 4).error()));

  // Reading 65535 is returned but marked invalid. x=4 lies outside width 4, and "012" does not
  // match id "12".
  EXPECT_EQ(base::json::dump_compact(sample_frame_set_depth(slot_, "7", "12", 1, 0).value()),
            R"({"frameSetId":"12","x":1,"y":0,"millimeters":2,"valid":true})");
  EXPECT_EQ(base::json::dump_compact(sample_frame_set_depth(slot_, "7", "12", 3, 2).value()),
            R"({"frameSetId":"12","x":3,"y":2,"millimeters":65535,"valid":false})");
  EXPECT_TRUE(std::holds_alternative<shell::live_error::DepthSampleOutOfRange>(
      sample_frame_set_depth(slot_, "7", "12", 4, 0).error()));
  EXPECT_TRUE(std::holds_alternative<shell::live_error::FrameSetReplaced>(
      sample_frame_set_depth(slot_, "7", "012", 0, 0).error()));
  // A stride near 2^31: 32-bit products would wrap past the length check.
  auto broken = depth_set(4, 3, 300);
  // In 32 bits, y=2 times this stride is 2^32, which wraps to 0.
  broken[0].stride_bytes = 0x80000000u;
  publish_frame_set(*session_->shared, broken, 13);
  EXPECT_TRUE(std::holds_alternative<shell::live_error::DepthPayloadInvalid>(
      sample_frame_set_depth(slot_, "7", "13", 1, 2).error()));
  // Moving the depth member to stream 4 with format 6 leaves set 14 without a depth member to
  // sample.
  auto colour = depth_set(4, 3, 400);
  colour[0].stream_id = 4;
  colour[0].format_id = 6;
  publish_frame_set(*session_->shared, colour, 14);
  EXPECT_TRUE(std::holds_alternative<shell::live_error::MemberMissing>(
      sample_frame_set_depth(slot_, "7", "14", 0, 0).error()));
}

TEST_F(StreamHandshake, StatisticsBeforeThePipelineWasRead) {
  // Every counter is a string, zero before the worker has run, and workerError is null.
  EXPECT_EQ(base::json::dump_compact(live_session_statistics(slot_, "7").value()),
            R"({"sessionId":"7","emittedFrameSets":"0","rejectedMetadata":"0","rejectedRepeated":"0",)"
            R"("rejectedDuplicate":"0","droppedOverflow":"0","droppedIncomplete":"0","consumerReplaced":"0",)"
            R"("streamReplaced":"0","streamFrames":"0","streamGateHeld":"0","streamGateOverwritten":"0",)"
            R"("streamPairs":"0","streamUnpaired":"0","streamRepeated":"0","streamPolls":"0","workerRounds":"0",)"
            R"("workerFrames":"0","workerError":null})");
}

TEST_F(StreamHandshake, TheTracePrintsOnceASecond) {
  (*session_->shared->statistics.lock())->worker_error = "a\"b\n";
  reset_live_trace_for_test();
  ::unsetenv("KVZ_LIVE_TRACE");
  testing::internal::CaptureStderr();
  (void)poll();
  // With the variable unset, polling prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("KVZ_LIVE_TRACE", "", 1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) (void)poll();
  // No line prints 999 ms after the first; the next prints at exactly 1000 ms.
  clock_.advance(std::chrono::milliseconds(999));
  (void)poll();
  clock_.advance(std::chrono::milliseconds(1));
  (void)poll();
  const std::string line =
      "[live] sets 0 | frames 0 | pairs 0 | unpaired 0 | repeated 0 | held 0 | overwritten 0 | replaced 0 | "
      "polls {} | overflow 0 | taken d0 l0 r0 | error Some(\"a\\\"b\\n\")\n";
  // Thirteen polls are made in all, yet the two lines show 1 and 12, each the count from before
  // the poll that prints it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt::format(fmt::runtime(line), 1) + fmt::format(fmt::runtime(line), 12));
  ::unsetenv("KVZ_LIVE_TRACE");
}

class FramesOnSimulatedCamera : public LiveOnSimulatedCamera {
 protected:
  Ordered json(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("json ")) << reply;
    // Replies come as "json " plus the body, which is parsed strictly; a failed parse yields an
    // empty value.
    return base::json::parse_strict(reply.substr(5)).value_or(base::json::Value()).get<Ordered>();
  }
  std::string session_call(const std::string& command, const std::string& extra) {
    // Arguments always carry a null state and session "1"; extra must begin with a comma.
    return call(command, R"({"state":null,"sessionId":"1")" + extra + "}");
  }
};

TEST_F(FramesOnSimulatedCamera, FramesSamplesStatisticsAndTheScheme) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string stats_before = session_call("get_live_session_statistics", "");
  Ordered set;
  ASSERT_TRUE(eventually([&] {
    set = json(session_call("poll_live_frame_set", R"(,"afterFrameSetId":null)"));
    return !set.is_null();
  }));
  // Held still, so the set stays the newest across the calls below.
  const std::string still = still_frame_set();
  set = json(session_call("poll_live_frame_set", ""));
  ASSERT_FALSE(set.is_null());
  const std::string id = set["frameSetId"].get<std::string>();
  ASSERT_EQ(id, still);
  // The plane scene at 1000 mm: the centre pixel reads 1000.
  const std::string sample =
      session_call("sample_live_frame_set_depth", R"(,"frameSetId":")" + id + R"(","x":320,"y":200)");
  const std::string last =
      session_call("sample_live_frame_set_depth", R"(,"frameSetId":")" + id + R"(","x":639,"y":399)");
  const std::string outside =
      session_call("sample_live_frame_set_depth", R"(,"frameSetId":")" + id + R"(","x":640,"y":0)");
  const std::string member = session_call("get_live_frame_set_member_bytes",
                                          R"(,"frameSetId":")" + id + R"(","streamId":1)");
  const std::string missing = session_call("get_live_frame_set_member_bytes",
                                           R"(,"frameSetId":")" + id + R"(","streamId":4)");
  // Resumes the camera stalled for the still set, so stream 2 gets new frames to poll.
  world_.set_camera_stalled(camera_, false);
  Ordered frames;
  ASSERT_TRUE(eventually([&] {
    frames = json(session_call("poll_live_stream_frames", R"(,"streamIds":[2],"activeStreamIds":null)"));
    return !frames.is_null();
  }));
  const std::string token = frames["frames"][0]["token"].get<std::string>();

  shell::testing_dispatch::Replies bytes_replies;
  harness_.call("get_live_stream_frame_bytes",
                R"({"state":null,"sessionId":"1","streamId":2,"token":")" + token + "\"}", bytes_replies);
  const auto bytes_answer = bytes_replies.wait_for(1);
  const auto response = shell::serve_frame_request(*live_, "kvzframe://localhost/1/2?t=" + token);
  // Token 999999 was never issued, so the scheme answers 410 with no headers.
  const auto stale = shell::serve_frame_request(*live_, "kvzframe://localhost/1/2?t=999999");
  const std::string stats = session_call("get_live_session_statistics", "");

  EXPECT_THAT(sample, testing::HasSubstr(R"("millimeters":1000,"valid":true)"));
  EXPECT_THAT(last, testing::HasSubstr(R"("x":639,"y":399,"millimeters")"));
  EXPECT_THAT(outside, HasCode("LIVE_DEPTH_SAMPLE_OUT_OF_RANGE"));
  // A 640x400 depth16 member is 640*400*2 = 512000 bytes.
  EXPECT_EQ(member, "bytes 512000");
  EXPECT_THAT(missing, HasCode("LIVE_FRAME_SET_MEMBER_MISSING"));
  ASSERT_EQ(bytes_answer.size(), 1u);
  const auto& fetched = std::get<shell::BytesReply>(bytes_answer[0].reply).bytes;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fetched);
  EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "image/jpeg"},
                                                                                 {"Cache-Control", "no-store"}}));
  EXPECT_EQ(stale.status, 410);
  EXPECT_TRUE(stale.headers.empty());
  EXPECT_EQ(std::string(stale.body.begin(), stale.body.end()), "frame replaced");

  // A second start gives session "2", after which session 1's token is refused with 410.
  ASSERT_EQ(start(depth_request()), "json \"2\"");
  const auto replaced = shell::serve_frame_request(*live_, "kvzframe://localhost/1/2?t=" + token);
  EXPECT_EQ(replaced.status, 410);
  world_.unplug(camera_);
  std::string unplugged;
  // Unplugging the camera sets the worker's error, so this waits until workerError is no longer
  // null.
  EXPECT_TRUE(eventually([&] {
    unplugged = call("get_live_session_statistics", R"({"state":null,"sessionId":"2"})");
    return unplugged.find("\"workerError\":null") == std::string::npos;
  }));

  // Checks each recorded reply against its command's contract; substr(5) drops "json " and
  // substr(7) drops "reject ".
  shell::testing_contract::expect_replies_follow_contract({
      {"get_live_session_statistics", shell::JsonReply{stats_before.substr(5)}},
      {"get_live_session_statistics", shell::JsonReply{stats.substr(5)}},
      {"get_live_session_statistics", shell::JsonReply{unplugged.substr(5)}},
      {"poll_live_frame_set", shell::JsonReply{base::json::dump_compact(set)}},
      {"poll_live_stream_frames", shell::JsonReply{base::json::dump_compact(frames)}},
      {"sample_live_frame_set_depth", shell::JsonReply{sample.substr(5)}},
      {"sample_live_frame_set_depth", shell::RejectReply{outside.substr(7)}},
      {"start_live_session", shell::JsonReply{"\"2\""}},
      {"stop_live_session", shell::JsonReply{stop("2").substr(5)}},
  });
}

}  // namespace
}  // namespace live
