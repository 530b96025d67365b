// Any request URL the web view might hand the kvzframe scheme: the answer is
// always 200, 400, 404 or 410, never a crash. The first byte chooses whether
// the live session answers with payloads or with errors.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/frame_request.h"
#include "app/shell/tests/sessionless_sides.h"

namespace {

// With succeed_ set, each scheme call returns a small fixed payload; without it, each returns an
// error, so both the success and failure branches of serve_frame_request can be reached.
class ScriptedLive final : public shell::testing_sides::SessionlessLive {
 public:
  explicit ScriptedLive(bool succeed) : succeed_(succeed) {}
  std::expected<shell::Bytes, shell::LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                                std::string_view) override {
    if (succeed_) return shell::Bytes{0xFF, 0xD8};
    return std::unexpected(shell::live_error::Replaced{});
  }
  std::expected<shell::Bytes, shell::DepthRenderFailure> render_depth_rgba(std::string_view, std::uint32_t,
                                                                           std::string_view, std::string_view options,
                                                                           std::string_view) override {
    if (succeed_) return shell::Bytes{'K'};
    // The parity of the options text splits the failures between RenderOptionsInvalid (400) and
    // NotActive (410), so both render failure branches are reached.
    if (options.size() % 2 == 0) return std::unexpected(shell::RenderOptionsInvalid{});
    return std::unexpected(shell::LiveSessionError(shell::live_error::NotActive{}));
  }
  std::expected<shell::Bytes, shell::LiveSessionError> live_point_cloud(std::string_view, std::string_view,
                                                                        std::uint32_t, std::uint32_t,
                                                                        std::uint32_t) override {
    if (succeed_) return shell::Bytes{'P'};
    return std::unexpected(shell::live_error::FrameSetReplaced{});
  }
  std::expected<std::optional<shell::AccuracyCounters>, shell::LiveSessionError> accuracy_probe_progress(
      std::string_view) override {
    // serve_frame_request never calls this; it only satisfies the interface.
    return std::nullopt;
  }
  void stop_current_session() override {}

 private:
  bool succeed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte and is skipped; the remaining bytes, which may be empty,
  // are the URL.
  if (size == 0) return 0;
  ScriptedLive live((data[0] & 1) != 0);
  const std::string_view url(reinterpret_cast<const char*>(data + 1), size - 1);
  const shell::FrameResponse response = shell::serve_frame_request(live, url);
  // Any status outside the four the scheme produces aborts, and the fuzzer reports that as a
  // crash.
  switch (response.status) {
    case 200:
    case 400:
    case 404:
    case 410: return 0;
    default: std::abort();
  }
}
