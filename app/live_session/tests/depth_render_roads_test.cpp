// The depth render behind both of the page's roads: the kvzframe scheme and
// the command get_live_depth_rgba answer the same bytes and the same errors
// for the same frame, because both end in the session's one render.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/live_session/frame_commands.h"
#include "app/live_session/live_depth_render.h"
#include "app/live_session/sdk_live_session.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/shell/frame_request.h"
#include "app/shell/tests/dispatch_harness.h"

namespace live {
namespace {

using shell::testing_dispatch::Answer;
using shell::testing_dispatch::Replies;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
// Rows are 64*2+16 = 144 bytes, leaving 16 padding bytes after the 128 bytes of pixels.
constexpr std::uint32_t kStride = kWidth * 2 + 16;

// Two surfaces with noise, speckles and holes, in rows padded past the width.
std::shared_ptr<const StreamFrame> depth_frame() {
  // A fixed seed makes every call build the same frame, so both roads and all cases see identical
  // input.
  std::mt19937 random(5);
  std::uniform_int_distribution<int> noise(-8, 8);
  std::uniform_int_distribution<int> percent(0, 99);
  auto frame = std::make_shared<StreamFrame>();
  frame->stream_id = kDepthStream;
  frame->format_id = KVZ_PIXEL_FORMAT_DEPTH16_LE;
  frame->width = kWidth;
  frame->height = kHeight;
  frame->stride_bytes = kStride;
  frame->sync_timestamp = 11;
  frame->sync_flags = kSyncPresent;
  // 144*48 = 6912 bytes, pre-filled with 0xEE so padding bytes are non-zero and a render that read
  // past the width would differ.
  frame->payload.assign(std::size_t{kStride} * kHeight, 0xEE);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const int roll = percent(random);
      // The left half sits near 800 mm and the right near 2600, rising 3 per row with ±8 noise.
      // Example: x=10, y=20 gives 860±8.
      int value = (x < kWidth / 2 ? 800 : 2600) + static_cast<int>(y) * 3 + noise(random);
      // Rolls 0–3 (4%) become holes, 4 becomes 5000 and 5 becomes 65535, 1% each.
      if (roll < 4) value = 0;
      if (roll == 4) value = 5000;
      if (roll == 5) value = 65535;
      // Little-endian 16-bit samples, low byte first, at y*144 + 2x.
      const std::size_t at = std::size_t{y} * kStride + 2 * x;
      frame->payload[at] = static_cast<std::uint8_t>(value);
      frame->payload[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
  return frame;
}

std::string palette_json(std::size_t entries = 256) {
  std::string out = "[";
  // Writes entries*4 numbers, each (i*37)%256, so the default gives 1024 values and a 255-entry
  // palette only 1020. Example: i=7 gives 259%256 = 3.
  for (std::size_t i = 0; i < entries * 4; ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", (i * 37) % 256);
  return out + "]";
}

std::string options_json(bool automatic, std::uint32_t minimum, std::uint32_t maximum, std::uint16_t spatial_delta,
                         std::uint16_t hole_radius) {
  // Doubled braces are literal braces for fmt. A filter is switched on exactly when its delta or
  // radius is non-zero, and holeFillingDeltaMm is fixed at 40.
  return fmt::format(
      R"({{"autoRange":{},"minimumDepthMm":{},"maximumDepthMm":{},"spatialFilter":{},"spatialFilterDeltaMm":{},)"
      R"("holeFilling":{},"holeFillingRadius":{},"holeFillingDeltaMm":40}})",
      automatic, minimum, maximum, spatial_delta != 0, spatial_delta, hole_radius != 0, hole_radius);
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only ASCII letters and digits pass through. Every other byte becomes an uppercase %XX
    // escape, e.g. '"' becomes %22.
    if (std::isalnum(byte) != 0) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string as_text(const shell::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class DepthRenderRoads : public ::testing::Test {
 protected:
  DepthRenderRoads() {
    // Session 1 gets one depth frame published straight into its stream table, and one poll hands
    // it out and yields the token both roads fetch with.
    session_ = install_test_session(live_->slot(), 1);
    publish_stream_frame(**session_->shared->stream_table.lock(), depth_frame());
    auto polled = poll_stream_frames(live_->slot(), "1", std::vector<std::uint32_t>{kDepthStream}, std::nullopt,
                                     base::system_clock());
    token_ = (*polled)["frames"][0]["token"].get<std::string>();
  }

  shell::FrameResponse scheme(const std::string& options, const std::string& palette, std::string_view session = "1",
                              std::optional<std::string> token = std::nullopt) {
    // The path carries session then stream 1; options and palette go in the query,
    // percent-encoded, and the token defaults to the fixture's.
    return shell::serve_frame_request(*live_, fmt::format("kvzframe://localhost/{}/1?t={}&options={}&palette={}",
                                                          session, token.value_or(token_), percent_encoded(options),
                                                          percent_encoded(palette)));
  }

  Answer command(const std::string& options, const std::string& palette, std::string_view session = "1",
                 std::optional<std::string> token = std::nullopt) {
    Replies replies;
    // The command gets options and palette as raw JSON values, not encoded text.
    EXPECT_TRUE(harness_.call("get_live_depth_rgba",
                              fmt::format(R"({{"sessionId":"{}","streamId":1,"token":"{}","options":{},"palette":{}}})",
                                          session, token.value_or(token_), options, palette),
                              replies));
    auto answers = replies.wait_for(1);
    EXPECT_EQ(answers.size(), 1u);
    // With no reply an empty Answer comes back, so the following checks fail rather than crash.
    return answers.empty() ? Answer{} : answers.front();
  }

  std::shared_ptr<SdkLiveSession> live_ = std::make_shared<SdkLiveSession>();
  shell::testing_dispatch::Harness harness_{live_};
  std::shared_ptr<LiveSession> session_;
  std::string token_;
};

TEST_F(DepthRenderRoads, BothRoadsAnswerTheSameBytesForEveryOptionSet) {
  const std::string options[] = {
      options_json(false, 300, 5000, 0, 0),   options_json(false, 300, 5000, 30, 0),
      options_json(false, 300, 5000, 0, 2),   options_json(false, 700, 2800, 30, 3),
      options_json(true, 0, 0, 0, 0),        options_json(true, 0, 0, 30, 0),
      options_json(true, 0, 0, 0, 2),         options_json(true, 500, 9000, 30, 2),
      options_json(false, 1, 65535, 0, 0),
  };
  std::set<std::string> distinct;
  for (const auto& option : options) {
    SCOPED_TRACE(option);
    const auto by_scheme = scheme(option, palette_json());
    const Answer by_command = command(option, palette_json());
    ASSERT_EQ(by_scheme.status, 200);
    EXPECT_EQ(by_scheme.headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"Access-Control-Allow-Origin", "*"},
                                     {"Cache-Control", "no-store"},
                                     {"Content-Type", "application/octet-stream"}}));
    // A 16-byte header plus 4 RGBA bytes per pixel: 16 + 4*64*48 = 12304 bytes.
    ASSERT_EQ(by_scheme.body.size(), 16u + 4u * kWidth * kHeight);
    EXPECT_EQ(as_text(by_scheme.body).substr(0, 4), "KVZR");
    const auto* bytes = std::get_if<shell::BytesReply>(&by_command.reply);
    ASSERT_NE(bytes, nullptr) << shell::testing_dispatch::describe(by_command.reply);
    EXPECT_EQ(bytes->bytes, by_scheme.body);
    // The command's reply arrives on a thread other than the test's own.
    EXPECT_NE(by_command.thread, std::this_thread::get_id());  // from the blocking pool
    // The set must end with nine distinct bodies, one per option set.
    distinct.insert(as_text(by_scheme.body));
  }
  // Each filter and range choice shows in the render.
  EXPECT_EQ(distinct.size(), std::size(options));
  // The fetches count as fetches of the depth stream.
  EXPECT_EQ((*session_->shared->stream_table.lock())->counters.fetched[kDepthStream], 2 * std::size(options));
}

TEST_F(DepthRenderRoads, BothRoadsAnswerTheSameErrors) {
  const std::string good = options_json(false, 300, 5000, 0, 0);
  struct Case {
    std::string options;
    std::string palette;
    std::string session;
    std::string token;
    const char* code;
  };
  // Token 999 was never issued, session 2 is not the installed one, and a 255-entry palette, a
  // minimum of 0 or a maximum of 65536 make the render fail. An empty token means the fixture's
  // own.
  const Case cases[] = {
      {good, palette_json(), "1", "999", "LIVE_FRAME_SET_REPLACED"},
      {good, palette_json(), "2", "", "LIVE_SESSION_REPLACED"},
      {good, palette_json(255), "1", "", "LIVE_DEPTH_FILTER_FAILED"},
      {options_json(false, 0, 100, 0, 0), palette_json(), "1", "", "LIVE_DEPTH_FILTER_FAILED"},
      {options_json(false, 100, 65536, 0, 0), palette_json(), "1", "", "LIVE_DEPTH_FILTER_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.session + " " + c.token);
    // An empty token becomes nullopt, so the helpers fall back to token_.
    const std::optional<std::string> token = c.token.empty() ? std::nullopt : std::optional(c.token);
    const auto by_scheme = scheme(c.options, c.palette, c.session, token);
    const Answer by_command = command(c.options, c.palette, c.session, token);
    // Each error is 410 on the scheme, and the command's reject JSON must equal the scheme body
    // exactly.
    ASSERT_EQ(by_scheme.status, 410);
    EXPECT_NE(as_text(by_scheme.body).find(fmt::format(R"("code":"{}")", c.code)), std::string::npos)
        << as_text(by_scheme.body);
    const auto* rejected = std::get_if<shell::RejectReply>(&by_command.reply);
    ASSERT_NE(rejected, nullptr) << shell::testing_dispatch::describe(by_command.reply);
    EXPECT_EQ(rejected->json, as_text(by_scheme.body));
  }
  // Without a session at all.
  (void)stop_current_live_session(live_->slot());
  const auto by_scheme = scheme(good, palette_json());
  const Answer by_command = command(good, palette_json());
  EXPECT_NE(as_text(by_scheme.body).find(R"("code":"LIVE_SESSION_NOT_STARTED")"), std::string::npos);
  // describe renders a rejection as "reject " followed by its JSON.
  EXPECT_EQ(shell::testing_dispatch::describe(by_command.reply), "reject " + as_text(by_scheme.body));
}

TEST_F(DepthRenderRoads, UnreadableOptionsAre400OnTheSchemeAndAnArgumentErrorOnTheCommand) {
  const std::string good = options_json(false, 300, 5000, 0, 0);
  struct Case {
    std::string options;
    std::string palette;
    std::string key;  // the argument the command names
  };
  // The options break types or ranges: autoRange as a number, a 70000 delta beyond 16 bits, a
  // negative minimum with a fractional hole delta, and an array in place of an object. The
  // palettes hold 256, beyond a byte, or are an object.
  const Case cases[] = {
      {R"({"autoRange":1})", palette_json(), "options"},
      {R"({"autoRange":false,"minimumDepthMm":1,"maximumDepthMm":2,"spatialFilter":true,)"
       R"("spatialFilterDeltaMm":70000,"holeFilling":false,"holeFillingRadius":0,"holeFillingDeltaMm":0})",
       palette_json(), "options"},
      {R"({"autoRange":false,"minimumDepthMm":-1,"maximumDepthMm":2,"spatialFilter":true,)"
       R"("spatialFilterDeltaMm":7,"holeFilling":false,"holeFillingRadius":0,"holeFillingDeltaMm":0.5})",
       palette_json(), "options"},
      {"[true,0,0,false,0,false,0]", palette_json(), "options"},
      {good, "[0,1,256]", "palette"},
      {good, "{}", "palette"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.palette.substr(0, 20));
    const auto by_scheme = scheme(c.options, c.palette);
    EXPECT_EQ(by_scheme.status, 400);
    EXPECT_EQ(as_text(by_scheme.body), "invalid render options");
    EXPECT_TRUE(by_scheme.headers.empty());
    const std::string by_command = shell::testing_dispatch::describe(command(c.options, c.palette).reply);
    // The command's argument error names the key that failed, options or palette.
    EXPECT_TRUE(by_command.starts_with(fmt::format("reject \"invalid args `{}` for command `get_live_depth_rgba`: ", c.key)))
        << by_command;
  }
  // Text after the options' value, only the scheme can carry.
  EXPECT_EQ(scheme(good + " 1", palette_json()).status, 400);
  // Whitespace around the value still parses on the scheme.
  EXPECT_EQ(scheme(" " + good + "\n", palette_json()).status, 200);
}

// The camera's own depth stream, through the acquisition thread and the
// page's polling, rendered on both roads.
TEST_F(LiveOnSimulatedCamera, DepthFramesOfTheCameraRenderAlikeOnBothRoads) {
  // The first session on the simulated camera gets id "1".
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  std::string polled;
  // Polls until a descriptor arrives; until then the reply is not a JSON object.
  ASSERT_TRUE(eventually([&] {
    polled = call("poll_live_stream_frames",
                  R"({"state":null,"sessionId":"1","streamIds":[1],"activeStreamIds":null})");
    return polled.starts_with("json {");
  })) << polled;
  // Drops the five-character "json " prefix before parsing.
  const auto frames = base::json::parse_strict(polled.substr(5)).value();
  const std::string token = frames["frames"][0]["token"].get<std::string>();
  const std::string options = options_json(true, 0, 0, 30, 2);

  const auto by_scheme = shell::serve_frame_request(
      *live_, fmt::format("kvzframe://localhost/1/1?t={}&options={}&palette={}", token, percent_encoded(options),
                          percent_encoded(palette_json())));
  shell::testing_dispatch::Replies replies;
  harness_.call("get_live_depth_rgba",
                fmt::format(R"({{"state":null,"sessionId":"1","streamId":1,"token":"{}","options":{},"palette":{}}})",
                            token, options, palette_json()),
                replies);
  const auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  const auto* bytes = std::get_if<shell::BytesReply>(&answers.front().reply);
  ASSERT_NE(bytes, nullptr) << shell::testing_dispatch::describe(answers.front().reply);
  ASSERT_EQ(by_scheme.status, 200) << as_text(by_scheme.body);
  // The camera's frames are 640x400: 16 + 4*256000 = 1024016 bytes.
  EXPECT_EQ(by_scheme.body.size(), 16u + 4u * 640 * 400);
  EXPECT_EQ(bytes->bytes, by_scheme.body);
  // The simulator's plane at 1000 mm: the automatic range frames it.
  const std::uint8_t range[8] = {0xB6, 0x03, 0, 0, 0x1A, 0x04, 0, 0};  // 950, 1050
  // Compares the eight header bytes from offset 8 with range.
  EXPECT_EQ(std::memcmp(by_scheme.body.data() + 8, range, 8), 0);
}

}  // namespace
}  // namespace live
