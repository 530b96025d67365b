#pragma once
// Drives the dispatcher the way the window layer does: one Invocation per
// call, replies collected with the thread that sent them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// What a call's replies may wait on: every answer and channel message the
// harness has passed on, to any call. While it moves the dispatcher is at
// work, however slowly a loaded machine runs it; a minute without one means
// the calls stopped.
using Activity = std::shared_ptr<std::atomic<std::uint64_t>>;
inline constexpr std::chrono::seconds kActivityStill{60};

class Replies {
 public:
  std::vector<ChannelMessage> messages() {
    std::lock_guard lock(shared_->mutex);
    return shared_->messages;
  }
  // Waits for `count` channel messages while the dispatcher keeps answering
  // (sanitizer builds on two loaded cores hash and unpack a 32 MiB archive in
  // well over ten seconds).
  std::vector<ChannelMessage> wait_for_messages(std::size_t count) {
    std::unique_lock lock(shared_->mutex);
    wait_while_active(lock, [&] { return shared_->messages.size() >= count; });
    return shared_->messages;
  }
  // Waits for `count` answers while the dispatcher keeps answering (a loaded
  // machine enumerates slowly; a start can queue behind other starts).
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(shared_->mutex);
    wait_while_active(lock, [&] { return shared_->answers.size() >= count; });
    return shared_->answers;
  }
  std::vector<Answer> now() {
    std::lock_guard lock(shared_->mutex);
    return shared_->answers;
  }

 private:
  friend struct Harness;
  // Shared with the calls' reply handlers, so an answer that comes after the
  // test stopped waiting lands in memory that is still there.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
    std::vector<ChannelMessage> messages;
    Activity activity;  // the harness's, once a call was made

    void add(CommandReply reply) {
      std::lock_guard lock(mutex);
      answers.push_back(Answer{std::move(reply), std::this_thread::get_id()});
      ++*activity;
      changed.notify_all();
    }
    void add_message(const base::json::Ordered& message) {
      std::lock_guard lock(mutex);
      messages.push_back(ChannelMessage{base::json::dump_compact(message), std::this_thread::get_id(), answers.size()});
      ++*activity;
      changed.notify_all();
    }
  };

  template <typename Ready>
  void wait_while_active(std::unique_lock<std::mutex>& lock, Ready ready) {
    using clock = std::chrono::steady_clock;
    const auto activity = [&] { return shared_->activity ? shared_->activity->load() : 0; };
    std::uint64_t seen = activity();
    auto moved_at = clock::now();
    while (!ready()) {
      shared_->changed.wait_for(lock, std::chrono::milliseconds(100));
      if (const std::uint64_t now = activity(); now != seen) {
        seen = now;
        moved_at = clock::now();
      }
      if (clock::now() - moved_at >= kActivityStill) return;
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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
    {
      std::lock_guard lock(replies.shared_->mutex);
      replies.shared_->activity = activity;
    }
    // A channel records its messages with the call's replies.
    invocation.read_channel = [shared = replies.shared_](
                                  const base::json::Value& value) -> std::expected<ProgressSink, std::string> {
      if (value.is_object() && value.contains("__channel")) {
        return ProgressSink([shared](const base::json::Ordered& message) { shared->add_message(message); });
      }
      return std::unexpected(std::string("invalid type: ") + base::json::describe(value) + ", expected a channel");
    };
    invocation.respond = [shared = replies.shared_](CommandReply reply) { shared->add(std::move(reply)); };
    return invoke_handler(std::move(invocation), context);
  }

  std::shared_ptr<DeviceChangeEpoch> epoch;
  Activity activity = std::make_shared<std::atomic<std::uint64_t>>(0);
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
  EXPECT_EQ(answers.size(), 1u) << command << ": no call of this harness answered for "
                                << kActivityStill.count() << " s";
  return answers.empty() ? std::string() : describe(answers.front().reply);
}

}  // namespace shell::testing_dispatch
