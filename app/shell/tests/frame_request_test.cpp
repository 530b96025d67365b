/*
 * Drives serve_frame_request through a table of kvzframe URLs and checks the status, headers, body
 * and exact calls that a FakeLive session recorded, so each routing and parsing rule is pinned by
 * its answer. Path rows cover the session and stream segments. Query rows cover the raw t token
 * and the render and point-cloud parameters. Separate tests script session failures, URLs that do
 * not parse and a process without a session. The last test checks form_query_map decoding on its
 * own.
 */
#include "app/shell/frame_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/tests/fake_live.h"

namespace shell {
namespace {

using testing_live::FakeLive;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers of a successful frame answer; their order matters because the comparison is of a vector
// of pairs.
const Headers kJpeg = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}};
// Headers of binary answers: the KVZR and KVZP successes, and also the JSON error bodies served
// with status 410.
const Headers kBinary = {{"Access-Control-Allow-Origin", "*"},
                         {"Cache-Control", "no-store"},
                         {"Content-Type", "application/octet-stream"}};

// Views the body bytes as a string so EXPECT_EQ can compare them with text and print them on
// failure.
std::string body_text(const FrameResponse& response) { return std::string(response.body.begin(), response.body.end()); }

// Builds the expected JSON error body with a fixed severity, retryable flag, action key and empty
// context; only code, subsystem, message key and raw text vary. Values are spliced in unescaped,
// so they must not contain quotes.
std::string error_json(std::string_view code, std::string_view subsystem, std::string_view message_key,
                       std::string_view raw) {
  return R"({"code":")" + std::string(code) + R"(","severity":"error","subsystem":")" + std::string(subsystem) +
         R"(","retryable":true,"messageKey":")" + std::string(message_key) +
         R"(","actionKey":"actions.retry","context":{},"raw":")" + std::string(raw) + R"("})";
}

// One table row: a URL and everything expected back from it.
struct RequestCase {
  std::string url;
  int status;
  Headers headers;
  std::string body;
  std::vector<std::string> calls;  // what the live session was asked
};

// Scheme and host prefix; each tested path is appended after it.
const std::string kBase = "kvzframe://localhost";
// Six fixed bytes that the fake returns as frame content; the explicit length keeps the embedded
// zero byte.
const std::string kFrame = std::string("\xFF\xD8\x00\x01\xFF\xD9", 6);

// A stream segment must be decimal digits, with an optional leading plus, that fit in 32 bits:
// 4294967295 passes and 4294967296 fails. Empty segments before the session id are skipped, and
// anything after the stream is ignored. The session id reaches the session still percent-encoded,
// while a percent-encoded stream is refused.
std::vector<RequestCase> cases() {
  // Error body for point-cloud parameters that are present but are not valid numbers, or are
  // missing after frame.
  const std::string bad_cloud =
      error_json("POINT_CLOUD_PROCESS_FAILED", "pointCloud", "errors.pointCloudFailed", "invalid point-cloud request");
  // Error body when frame is absent; frame is checked before the other parameters, as the
  // decimation=x row shows.
  const std::string no_frame =
      error_json("POINT_CLOUD_PROCESS_FAILED", "pointCloud", "errors.pointCloudFailed", "missing point-cloud frame");
  return {
      // paths
      {kBase + "/", 404, {}, "bad path", {}},
      {kBase + "/42", 404, {}, "bad path", {}},
      {kBase, 404, {}, "bad path", {}},
      {kBase + "/42/", 404, {}, "bad stream", {}},
      {kBase + "/42/+", 404, {}, "bad stream", {}},
      {kBase + "/42/-1", 404, {}, "bad stream", {}},
      {kBase + "/42/1x", 404, {}, "bad stream", {}},
      {kBase + "/42/%31", 404, {}, "bad stream", {}},
      {kBase + "/42/4294967296", 404, {}, "bad stream", {}},
      {kBase + "/42/99999999999999999999", 404, {}, "bad stream", {}},
      {kBase + "/42/4294967295?t=1", 200, kJpeg, kFrame, {"frame 42 4294967295 1"}},
      {kBase + "/42/+3?t=9", 200, kJpeg, kFrame, {"frame 42 3 9"}},
      {kBase + "//42/1?t=9", 200, kJpeg, kFrame, {"frame 42 1 9"}},
      {kBase + "///42/1/extra/more?t=9", 200, kJpeg, kFrame, {"frame 42 1 9"}},
      {kBase + "/%34%32/1?t=9", 200, kJpeg, kFrame, {"frame %34%32 1 9"}},
      {kBase + "/42/1#t=5", 200, kJpeg, kFrame, {"frame 42 1 "}},
      // the token: raw scan, first t wins, no decoding, absent is empty
      {kBase + "/42/1", 200, kJpeg, kFrame, {"frame 42 1 "}},
      {kBase + "/42/1?t=5&t=6", 200, kJpeg, kFrame, {"frame 42 1 5"}},
      {kBase + "/42/1?x&tt=1&t=%35+", 200, kJpeg, kFrame, {"frame 42 1 %35+"}},
      {kBase + "/42/1?t", 200, kJpeg, kFrame, {"frame 42 1 "}},
      // render only with both options and palette; the last options wins
      {kBase + "/42/1?t=5&options=%7B%7D", 200, kJpeg, kFrame, {"frame 42 1 5"}},
      {kBase + "/42/1?t=5&palette=%5B%5D", 200, kJpeg, kFrame, {"frame 42 1 5"}},
      {kBase + "/42/1?t=5&options=1&palette=%5B1%2C2%5D&options=%7B%22a%22%3A+1%7D", 200, kBinary, "KVZR",
       {R"(render 42 1 5 {"a": 1} [1,2])"}},
      {kBase + "/42/1?options=&palette=", 200, kBinary, "KVZR", {"render 42 1   "}},
      // point clouds
      {kBase + "/42/pointcloud?frame=7&decimation=2&minimum=%2B100&maximum=5000", 200, kBinary, "KVZP",
       {"cloud 42 7 2 100 5000"}},
      {kBase + "/42/pointcloud/extra?frame=%37&decimation=1&minimum=0&maximum=0", 200, kBinary, "KVZP",
       {"cloud 42 7 1 0 0"}},
      {kBase + "/42/pointcloud?frame=7&decimation=1&minimum=0", 410, kBinary, bad_cloud, {}},
      {kBase + "/42/pointcloud?frame=7&decimation=&minimum=0&maximum=0", 410, kBinary, bad_cloud, {}},
      {kBase + "/42/pointcloud?frame=7&decimation=%2B&minimum=0&maximum=0", 410, kBinary, bad_cloud, {}},
      // "+" in a query is a blank, so a literal plus sign must be escaped
      {kBase + "/42/pointcloud?frame=7&decimation=1&minimum=+1&maximum=0", 410, kBinary, bad_cloud, {}},
      {kBase + "/42/pointcloud?frame=7&decimation=-1&minimum=0&maximum=0", 410, kBinary, bad_cloud, {}},
      {kBase + "/42/pointcloud?frame=7&decimation=1&minimum=4294967296&maximum=0", 410, kBinary, bad_cloud, {}},
      {kBase + "/42/pointcloud?decimation=x", 410, kBinary, no_frame, {}},
      {kBase + "/42/pointcloud", 410, kBinary, no_frame, {}},
      {kBase + "/42/pointclouds?t=1", 404, {}, "bad stream", {}},
  };
}

// A fresh FakeLive per row keeps each row's recorded calls independent, and the URL is streamed
// into every failure message to name the row.
TEST(FrameRequest, PathsTokensQueriesAndTheirAnswers) {
  for (const RequestCase& c : cases()) {
    FakeLive live;
    const FrameResponse response = serve_frame_request(live, c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(response.headers, c.headers) << c.url;
    EXPECT_EQ(body_text(response), c.body) << c.url;
    // Rejected rows expect an empty call list, which shows that validation finishes before the
    // session is touched.
    EXPECT_EQ(live.calls(), c.calls) << c.url;
  }
}

// Each answer kind maps session errors its own way: a frame failure is plain text with no headers,
// render and point-cloud failures are JSON bodies with the binary headers, and invalid render
// options become 400.
TEST(FrameRequest, FailuresOfTheLiveSessionChooseTheirAnswer) {
  FakeLive live;
  // Each request kind reads its own scripted member, so one FakeLive covers all three kinds.
  live.frame = std::unexpected(LiveSessionError(live_error::Replaced{}));
  live.render = std::unexpected(DepthRenderFailure(LiveSessionError(live_error::NotActive{})));
  live.cloud = std::unexpected(LiveSessionError(live_error::FrameSetReplaced{}));

  // A stale token or a replaced session: plain text, no headers.
  FrameResponse jpeg = serve_frame_request(live, kBase + "/42/1?t=1");
  EXPECT_EQ(jpeg.status, 410);
  EXPECT_TRUE(jpeg.headers.empty());
  EXPECT_EQ(body_text(jpeg), "frame replaced");

  FrameResponse render = serve_frame_request(live, kBase + "/42/1?t=1&options=%7B%7D&palette=%5B%5D");
  EXPECT_EQ(render.status, 410);
  EXPECT_EQ(render.headers, kBinary);
  EXPECT_EQ(body_text(render), error_json("LIVE_SESSION_NOT_STARTED", "session", "errors.streamFailed",
                                          "live session is not active"));

  FrameResponse cloud = serve_frame_request(live, kBase + "/42/pointcloud?frame=1&decimation=1&minimum=0&maximum=0");
  EXPECT_EQ(cloud.status, 410);
  EXPECT_EQ(cloud.headers, kBinary);
  // The body is compared with the helpers' own encoding rather than a literal, which ties the
  // point-cloud answer to the shared error conversion.
  EXPECT_EQ(cloud.body, command_error_json_bytes(live_session_command_error(live_error::FrameSetReplaced{})));

  // Only the render result changes here, showing that RenderOptionsInvalid yields 400 plain text,
  // unlike session errors.
  live.render = std::unexpected(DepthRenderFailure(RenderOptionsInvalid{}));
  FrameResponse invalid = serve_frame_request(live, kBase + "/42/1?t=1&options=x&palette=y");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(invalid.headers.empty());
  EXPECT_EQ(body_text(invalid), "invalid render options");
}

// When a URL does not parse, the frame path still serves a JPEG, while the point-cloud path
// answers with the parse error.
TEST(FrameRequest, UnparsableUrlsServeJpegOrRefuseThePointCloud) {
  FakeLive live;
  // A blank in the URL: the render query is not read, so this is a JPEG request.
  FrameResponse jpeg = serve_frame_request(live, kBase + "/42/1?t=1&options={} &palette=[]");
  EXPECT_EQ(jpeg.status, 200);
  EXPECT_EQ(jpeg.headers, kJpeg);
  // A path without scheme and host cannot be parsed, and the error text comes from
  // url_parse_command_error.
  FrameResponse cloud = serve_frame_request(live, "/42/pointcloud?frame=1&decimation=1&minimum=0&maximum=0");
  EXPECT_EQ(cloud.status, 410);
  EXPECT_EQ(cloud.body, command_error_json_bytes(url_parse_command_error("relative URL without a base")));
}

// With SessionlessLive, every request kind reaches an inactive session and answers 410. The
// exception is options that are not JSON (%7B decodes to a lone brace), which SessionlessLive
// rejects first, giving 400.
TEST(FrameRequest, NoLiveSessionAnswersEveryKindAsAProcessWithoutACamera) {
  testing_sides::SessionlessLive live;
  EXPECT_EQ(serve_frame_request(live, kBase + "/1/1?t=1").status, 410);
  EXPECT_EQ(serve_frame_request(live, kBase + "/1/1?t=1&options=%7B%7D&palette=%5B%5D").status, 410);
  EXPECT_EQ(serve_frame_request(live, kBase + "/1/1?t=1&options=%7B&palette=%5B%5D").status, 400);
  EXPECT_EQ(serve_frame_request(live, kBase + "/1/pointcloud?frame=1&decimation=1&minimum=0&maximum=0").status, 410);
}

// Later duplicates overwrite earlier ones, so a becomes 2. The empty pair between && is skipped, a
// key without = maps to empty, and both + and %20 become a blank. Malformed escapes stay literal,
// and an empty key is kept.
TEST(FrameRequest, FormDecodingOfTheQueryMap) {
  const auto map = form_query_map("a=1&&b&c=x+y%20z&d=%zz%4&e=%C3%A9&f=%FF&a=2&=v");
  EXPECT_EQ(map.at("a"), "2");
  EXPECT_EQ(map.at("b"), "");
  EXPECT_EQ(map.at("c"), "x y z");
  EXPECT_EQ(map.at("d"), "%zz%4");
  EXPECT_EQ(map.at("e"), "\xC3\xA9");
  // A lone %FF is not valid UTF-8, so the decoded value is replaced rather than kept as the raw
  // byte.
  EXPECT_EQ(map.at("f"), "\xEF\xBF\xBD");
  EXPECT_EQ(map.at(""), "v");
}

}  // namespace
}  // namespace shell
