#include "app/shell/window/run_app.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/linux_webview/app.h"
#include "app/shell/dispatcher.h"
#include "app/shell/native_state.h"
#include "app/shell/sdk_apartment.h"
#include "app/shell/window/app_context.h"
#include "app/shell/window/setup_hook.h"
#include "app/shell/window/webview_invocation.h"

namespace shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void die(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The async runtime and the board worker live for the whole process and are
// never destroyed: the process ends with _exit.
base::Executor& app_runtime() {
  static auto* runtime = new base::Executor();
  return *runtime;
}

base::ThreadPool& board_worker() {
  static auto* worker = new base::ThreadPool("board-calib", 1, 1);
  return *worker;
}

// The release at exit (recording finalized, live session stopped, SDK
// released, within a bounded wait), the test program's hook, then the end
// without static destructors, which would race the threads still running.
// Window close and the automation harness both end here; whoever comes
// second waits for the first to end the process.
[[noreturn]] void end_process(const std::shared_ptr<NativeState>& state, const std::function<void()>& after_release,
                              std::chrono::milliseconds release_limit, int code) {
  static std::atomic_flag ending;
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  release_native_state(state, release_limit);
  if (after_release) after_release();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

webview::AppConfig build_app_context_on_large_stack() {
  struct Job {
    webview::AppConfig config;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* p) -> void* {
        static_cast<Job*>(p)->config = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

}  // namespace

void run_app(const SdkApartmentBody& apartment, NativeStateParts parts, RunAppExtras extras) {
  auto epoch = std::make_shared<DeviceChangeEpoch>(0);
  SdkApartmentReport report = run_sdk_apartment(apartment, epoch);
  auto state = make_native_state(std::move(report), epoch, std::move(parts));

  webview::AppConfig config = build_app_context_on_large_stack();
  if (extras.adjust_context) extras.adjust_context(config);
  for (const auto& [name, handler] : extras.commands) {
    if (config.allowed_commands) config.allowed_commands->insert(name);
  }
  webview::App app(std::move(config));
  app.scheme(std::string(kFrameScheme), frame_protocol_handler(app.handle().state_ptr(), app_runtime()));
  if (auto managed = app.state().manage<NativeState>(state); !managed) die("failed to build Lumiquart Tool", managed.error().message);

  for (std::string_view name : command_names()) {
    app.command(std::string(name), [](webview::CommandCall call) {
      DispatchContext context{app_runtime(), board_worker()};
      invoke_handler(invocation_from_call(std::move(call)), context);
    });
  }
  for (auto& [name, handler] : extras.commands) app.command(name, std::move(handler));
  app.on_setup([state, after_release = extras.after_release, limit = extras.release_limit](webview::AppHandle handle) {
    return setup_app(std::move(handle),
                     [state, after_release, limit](int code) { end_process(state, after_release, limit, code); });
  });

  const auto code = app.run();
  if (!code) die("failed to build Lumiquart Tool", code.error());
  end_process(state, extras.after_release, extras.release_limit, *code);
}

}  // namespace shell
