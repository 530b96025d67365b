/*
 * Implements a live-session fake on top of SessionlessLive. Each operation logs one line under a
 * mutex and returns the public field set for it, so a test sets a field before a call and reads
 * calls() afterwards. cloud_throws makes both point-cloud operations throw. session_serial and
 * stop_error drive the device-gone checks, and a stop logs "stop session <serial>" and clears the
 * serial. Only the call log and the device-gone checks take the mutex; the answer fields are read
 * without it.
 */
#pragma once
// A live session seen from the shell: answers fixed payloads or fixed
// errors, and records what it was asked.

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/live_frame_ops.h"
#include "app/shell/tests/sessionless_sides.h"

namespace shell::testing_live {

class FakeLive final : public testing_sides::SessionlessLive {
 public:
  // What each operation answers.
  std::expected<Bytes, LiveSessionError> frame = Bytes{0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xD9};
  std::expected<Bytes, DepthRenderFailure> render = Bytes{'K', 'V', 'Z', 'R'};
  std::expected<Bytes, LiveSessionError> cloud = Bytes{'K', 'V', 'Z', 'P'};
  // An empty optional, which the dispatcher answers as not running with zero counts.
  std::expected<std::optional<AccuracyCounters>, LiveSessionError> progress = std::optional<AccuracyCounters>{};

  // One line per call: "frame 42 3 9", "render 42 3 9 {options} {palette}", "cloud 42 7 2 0 0".
  std::vector<std::string> calls() {
    // Returns a copy taken under the lock, so a test can read the log while pool threads may still
    // be adding to it.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view session, std::uint32_t stream,
                                                                  std::string_view token) override {
    // The line is logged before the fixed answer is returned, so a call that ends in an error
    // still appears in the log.
    note("frame " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token));
    return frame;
  }
  std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view session, std::uint32_t stream,
                                                             std::string_view token, std::string_view options,
                                                             std::string_view palette) override {
    note("render " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token) + " " +
         std::string(options) + " " + std::string(palette));
    return render;
  }
  std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view session, std::string_view frame_set,
                                                          std::uint32_t decimation, std::uint32_t minimum,
                                                          std::uint32_t maximum) override {
    note("cloud " + std::string(session) + " " + std::string(frame_set) + " " + std::to_string(decimation) + " " +
         std::to_string(minimum) + " " + std::to_string(maximum));
    // The throw comes after the call is logged, so the log still shows a point-cloud call that
    // ended abnormally.
    if (cloud_throws) throw std::runtime_error(*cloud_throws);
    return cloud;
  }
  // The export is not logged. It either throws the set text or falls back to the sessionless
  // answer.
  std::expected<base::json::Ordered, CommandError> export_live_point_cloud(
      std::string_view session, std::string_view frame_set, std::uint32_t decimation, std::uint32_t minimum,
      std::uint32_t maximum, const std::string& path) override {
    if (cloud_throws) throw std::runtime_error(*cloud_throws);
    return SessionlessLive::export_live_point_cloud(session, frame_set, decimation, minimum, maximum, path);
  }
  // Set: both point-cloud operations throw this text, as a task that ends
  // abnormally.
  std::optional<std::string> cloud_throws;
  std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
      std::string_view) override {
    return progress;
  }
  void stop_current_session() override { note("stop"); }

  // The camera of the current session, none without a session.
  std::optional<std::string> session_serial;
  // When set, stop_session_if_device_gone returns this error before it looks at any serial.
  std::optional<LiveSessionError> stop_error;

  // True only when a session's camera exists and is absent from present. With no session, the
  // answer is false.
  std::expected<bool, LiveSessionError> session_device_gone(const std::set<std::string>& present) override {
    std::lock_guard lock(mutex_);
    return session_serial && !present.contains(*session_serial);
  }
  // Stops only when the session's camera is gone. It logs the stop and clears the serial, so a
  // second call with the same present set returns false.
  std::expected<bool, LiveSessionError> stop_session_if_device_gone(const std::set<std::string>& present) override {
    std::lock_guard lock(mutex_);
    if (stop_error) return std::unexpected(*stop_error);
    if (!session_serial || present.contains(*session_serial)) return false;
    calls_.push_back("stop session " + *session_serial);
    session_serial.reset();
    return true;
  }

 private:
  // Appends under the mutex, because operations may run on pool threads at the same time as a test
  // reads calls().
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace shell::testing_live
