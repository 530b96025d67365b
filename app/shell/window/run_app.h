#pragma once
// run_app: builds the application and runs its event loop. Start-up blocks
// on the SDK apartment's report before the window exists; when the window
// closes, NativeState's release runs once (recording finalized, live
// session stopped, SDK released, within a bounded wait) and the process
// ends with the loop's exit code without running static destructors.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/linux_webview/app.h"
#include "app/linux_webview/command.h"
#include "app/shell/native_state.h"
#include "app/shell/sdk_apartment.h"

namespace shell {

// Longest the release at exit may take before the process ends anyway; one
// write or flush of the recording counts as its progress for at most
// longest_counted_call of it (five minutes).
inline constexpr std::chrono::milliseconds kReleaseLimit{10'000};

// What a test program adds around the same start-up; the product adds nothing.
struct RunAppExtras {
  // Changes the application context before the window is built.
  std::function<void(webview::AppConfig&)> adjust_context;
  // Commands beside the page's own, each also put on the allow-list.
  std::vector<std::pair<std::string, webview::CommandHandler>> commands;
  // Runs after the release at window close, right before the process ends.
  std::function<void()> after_release;
  // The release's limit: a test program's shorter one keeps a close on hung
  // storage to seconds.
  std::chrono::milliseconds release_limit = kReleaseLimit;
};

// `apartment` is the body of "sdk-apartment"; `parts` are the camera,
// live-session and recording sides that NativeState reaches through.
[[noreturn]] void run_app(const SdkApartmentBody& apartment, NativeStateParts parts, RunAppExtras extras = {});

}  // namespace shell
