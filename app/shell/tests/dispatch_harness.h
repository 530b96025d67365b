#pragma once
// Drives the dispatcher the way the window layer does: one Invocation per
// call, replies collected with the thread that sent them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/dispatcher.h"
#include "app/shell/native_state.h"
#include "app/shell/tests/sessionless_sides.h"
#include "app/station/source/runtime.h"
#include "app/station/source/stub_source.h"
#include "base/executor.h"

namespace shell::testing_dispatch {

struct Registered final : StateLookup {
  std::shared_ptr<NativeState> native;
  std::shared_ptr<StationRuntime> runtime;
  std::shared_ptr<CameraLink> camera;
  std::shared_ptr<NativeState> native_state() const override { return native; }
  std::shared_ptr<StationRuntime> station_runtime() const override { return runtime; }
  std::shared_ptr<CameraLink> camera_link() const override { return camera; }
};

struct Answer {
  CommandReply reply;
  std::thread::id thread;
};

// A message the command sent on its channel, with the thread that sent it.
struct ChannelMessage {
  std::string json;
  std::thread::id thread;
  std::size_t answers_before = 0;  // answers already given when it was sent
};

class Replies {
 public:
  void add(CommandReply reply) {
    std::lock_guard lock(mutex_);
    answers_.push_back(Answer{std::move(reply), std::this_thread::get_id()});
    changed_.notify_all();
  }
  void add_message(const base::json::Ordered& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(ChannelMessage{base::json::dump_compact(message), std::this_thread::get_id(), answers_.size()});
    changed_.notify_all();
  }
  std::vector<ChannelMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits up to a minute for `count` channel messages: sanitizer builds on two
  // loaded cores hash and unpack a 32 MiB archive in well over ten seconds.
  std::vector<ChannelMessage> wait_for_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_.size() >= count; });
    return messages_;
  }
  // Waits up to a minute for `count` answers (a loaded machine enumerates slowly).
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= count; });
    return answers_;
  }
  std::vector<Answer> now() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
  std::vector<ChannelMessage> messages_;
};

struct Harness {
  // `board_threads`: the board worker's threads at the start (0: the first
  // board command starts one).
  explicit Harness(std::shared_ptr<LiveFrameOps> live = std::make_shared<testing_sides::SessionlessLive>(),
                   std::size_t board_threads = 1)
      : epoch(std::make_shared<DeviceChangeEpoch>(0)), board("board-calib", board_threads, 1) {
    states->native = make_native_state(SdkApartmentReport{.sdk_error = "no SDK here", .context = nullptr,
                                                          .monitor_warning = {}},
                                       epoch, testing_sides::sessionless_parts({.live_session = std::move(live)}));
    states->camera = std::make_shared<station::NotRunningCameraLink>();
    states->runtime = std::make_shared<StationRuntime>(std::make_shared<station::StubSource>(states->camera), "stub",
                                                       station::SourceReason{"not found", "station_config"});
  }

  // Dispatches `command` with the argument JSON text (none: raw bytes).
  bool call(std::string command, std::optional<std::string> args_json, Replies& replies) {
    Invocation invocation;
    invocation.command = std::move(command);
    if (args_json) {
      invocation.args = base::json::parse_strict(*args_json).value();
    } else {
      invocation.args.reset();
    }
    invocation.states = states;
    // A channel records its messages with the call's replies.
    invocation.read_channel = [&replies](const base::json::Value& value) -> std::expected<ProgressSink, std::string> {
      if (value.is_object() && value.contains("__channel")) {
        return ProgressSink([&replies](const base::json::Ordered& message) { replies.add_message(message); });
      }
      return std::unexpected(std::string("invalid type: ") + base::json::describe(value) + ", expected a channel");
    };
    invocation.respond = [&replies](CommandReply reply) { replies.add(std::move(reply)); };
    return invoke_handler(std::move(invocation), context);
  }

  std::shared_ptr<DeviceChangeEpoch> epoch;
  std::shared_ptr<Registered> states = std::make_shared<Registered>();
  base::ThreadPool board;
  base::Executor runtime{base::Executor::Options{.task_threads = 2, .blocking_threads = 12}};
  DispatchContext context{runtime, board};
};

// The reply as one line: "json {…}", "bytes 6", "reject {…}".
inline std::string describe(const CommandReply& reply) {
  if (const auto* json = std::get_if<JsonReply>(&reply)) return "json " + json->json;
  if (const auto* bytes = std::get_if<BytesReply>(&reply)) return "bytes " + std::to_string(bytes->bytes.size());
  return "reject " + std::get<RejectReply>(reply).json;
}

// Dispatches one call and describes its one reply.
inline std::string only_reply(Harness& harness, const std::string& command, std::optional<std::string> args) {
  Replies replies;
  EXPECT_TRUE(harness.call(command, std::move(args), replies)) << command;
  auto answers = replies.wait_for(1);
  EXPECT_EQ(answers.size(), 1u) << command;
  return answers.empty() ? std::string() : describe(answers.front().reply);
}

}  // namespace shell::testing_dispatch
