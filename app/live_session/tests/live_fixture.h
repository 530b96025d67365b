#pragma once
// A NativeState with the real SDK context on the simulated camera and the
// SDK-backed live session, driven through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/live_session/sdk_live_session.h"
#include "app/live_session/tests/thread_names.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/shell/tests/sessionless_sides.h"
#include "sim/world.h"
#include "tests/support/progress_wait.h"

namespace live {

MATCHER_P(HasCode, code, "") {
  return arg.starts_with("reject ") && arg.find(fmt::format("\"code\":\"{}\"", code)) != std::string::npos;
}
MATCHER_P(HasRaw, raw, "") {
  return arg.starts_with("reject ") && arg.find(fmt::format("\"raw\":\"{}\"", raw)) != std::string::npos;
}

// Threads of this process named "kvz-strict-fram" (the kernel's cut of
// "kvz-strict-frameset").
inline std::size_t acquisition_threads() { return threads_named("kvz-strict-fram").size(); }

// Records the order of the recording calls and answers as told.
class ScriptedRecording final : public shell::testing_sides::NoRecording {
 public:
  std::function<void(const std::string&)> note;
  std::optional<shell::CommandError> stop_any_error;
  std::optional<shell::CommandError> stop_session_error;
  std::expected<std::optional<base::json::Ordered>, shell::CommandError> stop_any_recording() override {
    if (note) note("recording stop");
    if (stop_any_error) return std::unexpected(*stop_any_error);
    return std::nullopt;
  }
  std::expected<base::json::Ordered, shell::CommandError> stop_session_recording(std::string_view id) override {
    if (note) note(fmt::format("recording stop {}", id));
    if (stop_session_error) return std::unexpected(*stop_session_error);
    return nullptr;
  }
  std::expected<base::json::Ordered, shell::CommandError> recording_status(std::string_view) override {
    return nullptr;
  }
};

class LiveOnSimulatedCamera : public ::testing::Test {
 protected:
  explicit LiveOnSimulatedCamera(kvz::sim::CameraConfig camera = lossless_camera())
      : LiveOnSimulatedCamera(std::move(camera), [this](const std::shared_ptr<SdkLiveSession>&) { return recording_; }) {}
  // With the recording a test wants, made over this fixture's live session.
  using RecordingFactory =
      std::function<std::shared_ptr<shell::RecordingOps>(const std::shared_ptr<SdkLiveSession>&)>;
  LiveOnSimulatedCamera(kvz::sim::CameraConfig camera, const RecordingFactory& make_recording) {
    camera_ = world_.plug(std::move(camera));
    harness_.states->native = shell::make_native_state(
        camera_sdk::build_sdk_apartment_report(harness_.epoch), harness_.epoch,
        shell::testing_sides::sessionless_parts({.live_session = live_, .recording = make_recording(live_)}));
  }
  void TearDown() override {
    live_->stop_current_session();
    harness_.states->native.reset();
    harness_.states->camera.reset();
    harness_.states->runtime.reset();
    live_.reset();
    EXPECT_TRUE(camera_released()) << world_.leaks().text();
  }

  static kvz::sim::CameraConfig lossless_camera() {
    auto config = kvz::sim::default_camera();
    config.lossless = true;
    return config;
  }

  std::vector<camera_sdk::SdkProfileEntry> profiles() {
    auto sdk = harness_.states->native->sdk.lock();
    auto* owner = dynamic_cast<camera_sdk::SdkContext*>((*sdk)->context.get());
    auto device = camera_sdk::sdk_open_device_by_serial(owner->handle(), serial_);
    EXPECT_TRUE(device.has_value());
    if (!device) return {};
    return camera_sdk::sdk_stream_profiles(device->get(),
                                           camera_sdk::sdk_calls().device_get_profile_count(device->get()))
        .value_or(std::vector<camera_sdk::SdkProfileEntry>{});
  }

  // The index of the camera's first profile of this kind, format and size.
  std::uint64_t profile_index(std::uint32_t kind, std::uint32_t format, std::uint32_t width = 640,
                              std::uint32_t height = 400) {
    for (const auto& entry : profiles()) {
      if (entry.kind == kind && entry.format == format && entry.width == width && entry.height == height) {
        return entry.profile_index;
      }
    }
    ADD_FAILURE() << "no profile " << kind << " " << format << " " << width << "x" << height;
    return 9999;
  }

  std::string depth_request(std::uint32_t width = 640, std::uint32_t height = 400) {
    return request(1, profile_index(1, 1, width, height), profile_index(2, 2, width, height),
                   profile_index(3, 2, width, height));
  }
  std::string request(std::uint32_t primary, std::uint64_t primary_index, std::uint64_t left, std::uint64_t right) {
    return fmt::format(
        R"({{"serial":"{}","primaryStreamId":{},"primaryProfileIndex":{},"leftProfileIndex":{},"rightProfileIndex":{}}})",
        serial_, primary, primary_index, left, right);
  }

  std::string call(const std::string& command, const std::string& args) {
    return shell::testing_dispatch::only_reply(harness_, command, args);
  }
  std::string start(const std::string& request) {
    return call("start_live_session", R"({"state":null,"request":)" + request + "}");
  }
  std::string stop(const std::string& id) {
    return call("stop_live_session", R"({"state":null,"sessionId":")" + id + "\"}");
  }

  LiveSessionSlot& slot() { return live_->slot(); }

  // The frames the current session has taken from the camera so far (0
  // without one): what a wait on the session's results watches.
  std::uint64_t frames_read() const {
    std::shared_ptr<LiveSession> session;
    if (!live_) return 0;
    if (auto current = live_->slot().current.lock()) session = **current;
    if (!session) return 0;
    auto statistics = session->shared->statistics.lock();
    return statistics ? (*statistics)->worker_frames : 0;
  }

  // Waits for `ready` as long as the current session keeps taking frames: a
  // loaded machine (ThreadSanitizer beside busy loops) delivers them slowly.
  // Fails when they stop for thirty seconds, or when 1800 frames (twenty
  // seconds of the camera's three streams) come without `ready`.
  ::testing::AssertionResult eventually(const std::function<bool()>& ready) const {
    const lq::testing::WaitOutcome outcome = lq::testing::wait_on_progress(
        ready, {"the frames the live session took", [this] { return frames_read(); }}, {.budget = 1800});
    if (outcome) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << outcome.stopped;
  }

  // Nothing of the camera stays open. The SDK apartment's device monitor
  // opens each node for a moment on every pass, so a pass under way is
  // waited out; a descriptor the session left open never closes.
  bool camera_released() const {
    return static_cast<bool>(eventually([this] { return world_.leaks().empty(); }));
  }

  // Stalls the camera and answers the newest frame set of session "1" once
  // it holds still. Frames already in flight may land after the stall (slowly
  // under a sanitizer), so the id must hold across a pause.
  std::string still_frame_set() {
    EXPECT_TRUE(eventually([&] {
      auto set = current_frame_set(slot(), "1");
      return set && set->has_value();
    }));
    world_.set_camera_stalled(camera_, true);
    const auto newest = [&]() -> std::string {
      auto set = current_frame_set(slot(), "1");
      if (!set || !set->has_value()) return {};
      return id_text((*set)->frame_set_id);
    };
    // The stalled camera makes nothing new, but what it made before waits in
    // the driver's buffers, however long a loaded machine takes to read them.
    EXPECT_TRUE(eventually([&] { return world_.frames_in_flight(camera_) == 0; }))
        << world_.frames_in_flight(camera_) << " frames still in the driver's buffers";
    // What is left is on its way from the readers to the session: the id
    // must hold across three pauses in a row.
    std::string before = newest();
    for (int tries = 0, held = 0; tries < 40 && held < 3; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string now = newest();
      held = now == before ? held + 1 : 0;
      before = std::move(now);
    }
    return before;
  }

  // Ends session "1"'s acquisition thread through its stop flag, as a stop
  // would, and answers the newest frame set's id once the thread is gone:
  // nothing can replace that set any more, however late frames arrive. The
  // session stays current and answers from its last data.
  std::string frozen_frame_set() {
    EXPECT_TRUE(eventually([&] {
      auto set = current_frame_set(slot(), "1");
      return set && set->has_value();
    }));
    auto session = current_live_session(slot(), "1");
    if (!session) return {};
    (*session)->shared->stop.store(true, std::memory_order_release);
    EXPECT_TRUE(eventually([] { return acquisition_threads() == 0; }));
    auto set = current_frame_set(slot(), "1");
    return set && set->has_value() ? id_text((*set)->frame_set_id) : std::string();
  }

  kvz::sim::World world_;
  kvz::sim::CameraId camera_;
  std::string serial_ = "KVZ0123456789ABCDEF";
  std::shared_ptr<SdkLiveSession> live_ = std::make_shared<SdkLiveSession>();
  std::shared_ptr<ScriptedRecording> recording_ = std::make_shared<ScriptedRecording>();
  shell::testing_dispatch::Harness harness_;
};

}  // namespace live
