// Webview throughput, measured in the page (performance.now) on the real
// window, beside bare WebKitGTK doing the same with nothing of ours in
// between. Run under a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/webview/webview_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/linux_webview/app.h"
#include "app/linux_webview/args.h"
#include "app/linux_webview/content_policy.h"
#include "app/linux_webview/webview_access.h"
#include "base/executor.h"

namespace {

// 1280 x 800 x 4 = 4,096,000 bytes of pixels, which leaves 16 bytes of header.
constexpr std::size_t kDepthRenderBytes = 4'096'016;  // KVZR header + 1280 x 800 RGBA
constexpr std::size_t kFrameBytes = 1'228'800;        // 640 x 480 RGBA

// State shared by main, the command handlers, the scheme handlers and the benchmarks, reached
// through g_bench.
struct Bench {
  WebKitWebView* view = nullptr;
  base::Executor pool{base::Executor::Options{.task_threads = 2, .blocking_threads = 8}};
  // Every reply is cut from this 8 MiB block (8,388,608 bytes), so any requested size must not
  // exceed it; both 1,228,800 and 4,096,016 fit.
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(8 << 20, 0x5a);
  // Set to 1 when any page call fails; main returns it.
  int exit_code = 0;
};
// Set at the start of main, before any callback can run; the callbacks get no user data and reach
// the state only through this pointer.
Bench* g_bench = nullptr;

// Calls `window.<function>(args)` in the page, waits for its promise while
// running the main loop, and returns the milliseconds the page measured.
double page_ms(const std::string& call) {
  // Lives on this function's stack; it outlives the callback because the loop below returns only
  // after the callback has set done.
  struct Wait {
    bool done = false;
    double ms = -1;
    std::string error;
  } wait;
  // The "return await " prefix makes the function body return the promise's resolved value, e.g.
  // "return await benchFetch('benchframe', 1228800)".
  webkit_web_view_call_async_javascript_function(
      g_bench->view, ("return await " + call).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& w = *static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) {
          w.ms = jsc_value_to_double(value);
          g_object_unref(value);
        } else {
          // A null error with no value is recorded as "no result".
          w.error = error ? error->message : "no result";
          g_clear_error(&error);
        }
        w.done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  if (!wait.error.empty()) {
    std::fprintf(stderr, "[bench] %s failed: %s\n", call.c_str(), wait.error.c_str());
    g_bench->exit_code = 1;
  }
  // On failure this stays -1, which run_page turns into a negative iteration time, and exit_code
  // is already 1.
  return wait.ms;
}

void run_page(benchmark::State& state, const std::string& call, std::size_t bytes) {
  // With manual time, each iteration's time is the page's own measurement converted to seconds
  // (e.g. 12.5 ms becomes 0.0125 s), so the native round trip of the JavaScript call is not
  // counted.
  for (auto _ : state) state.SetIterationTime(page_ms(call) / 1000.0);
  // Bytes of 0 mark the invoke benchmarks, which report no throughput.
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void register_benchmarks() {
  // Each entry takes a name, the page call, the bytes per iteration and a fixed iteration count.
  auto add = [](const std::string& name, std::string call, std::size_t bytes, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(), [call, bytes](benchmark::State& s) { run_page(s, call, bytes); })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
  };
  add("invoke_tiny_reply/bare_webkit_reply", "benchBareInvoke()", 0, 2000);
  add("invoke_tiny_reply/ours", "benchInvoke()", 0, 2000);
  for (std::size_t size : {kFrameBytes, kDepthRenderBytes}) {
    const std::string label = size == kFrameBytes ? "1.2MB" : "4MB";
    // barescheme is answered by bare_scheme_request on the main thread; benchframe below is
    // answered by the app's scheme handler on a pool thread.
    add("scheme_fetch_" + label + "/bare_webkit_main_thread", fmt::format("benchFetch('barescheme', {})", size), size,
        40);
    add("scheme_fetch_" + label + "/ours_pool_thread", fmt::format("benchFetch('benchframe', {})", size), size, 40);
    add("scheme_fetch_" + label + "/ours_read_in_pieces", fmt::format("benchFetchReader('benchframe', {})", size), size,
        40);
    add("scheme_fetch_" + label + "/ours_from_a_worker", fmt::format("benchWorkerFetch('benchframe', {})", size),
        size, 40);
    add("scheme_fetch_" + label + "/ours_4_requests_in_flight",
        fmt::format("benchFetchParallel('benchframe', {}, 4)", size), size, 40);
  }
  // The layer sends byte replies through shared memory when its page
  // extension is loaded and as base64 otherwise; main() runs the byte
  // benchmarks a second time without the extension.
  const std::string transport = std::getenv("LQ_WEBVIEW_NO_PAGE_EXTENSION") ? "ours_base64" : "ours_shared_memory";
  add("byte_reply_1.2MB/" + transport, fmt::format("benchBytes({})", kFrameBytes), kFrameBytes, 40);
  add("byte_reply_4MB/" + transport, fmt::format("benchBytes({})", kDepthRenderBytes), kDepthRenderBytes, 20);
  // Uses CPU-timed iterations rather than manual time and copies from the same payload, as a
  // memory floor for the 4MB replies.
  benchmark::RegisterBenchmark("memcpy_4MB/baseline", [](benchmark::State& s) {
    std::vector<std::uint8_t> out(kDepthRenderBytes);
    for (auto _ : s) {
      std::memcpy(out.data(), g_bench->payload.data(), kDepthRenderBytes);
      benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kDepthRenderBytes));
  });
}

// Bare WebKit: a scheme answered at once on the main thread from memory
// that is already there, with only the header fetch() needs.
void bare_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* size_at = std::strstr(uri, "size=");
  // Parses the digits after "size=", e.g. "size=1228800" gives 1228800; with no size the response
  // is empty.
  const std::size_t size = size_at ? std::strtoul(size_at + 5, nullptr, 10) : 0;
  // The stream wraps the payload without copying and gets no destroy function, so the payload must
  // outlive the response.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_bench->payload.data(), static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the CORS header is added, which lets the page's fetch read the body.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Bare WebKit: the script-message reply, answered at once.
gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Every message is answered with the number 1; returning TRUE tells WebKit the reply is handled.
  JSCValue* answer = jsc_value_new_number(jsc_value_get_context(value), 1);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench bench;
  g_bench = &bench;
  webview::App app(webview::AppConfig{
      .identifier = "com.vorlix.pelvaron.bench",
      .asset_scheme = "lq",
      .asset_resource_prefix = "/lq/bench/page",
      .content_security_policy = webview::content_security_policy({"benchframe", "barescheme"}),
      .window = {.title = "webview benchmark"},
  });
  app.command("ping", [](webview::CommandCall call) { call.responder.json_text("1"); });
  app.command("bytes", [](webview::CommandCall call) {
    // A missing or invalid size is answered with the error text instead of bytes.
    auto size = webview::u32_arg(call, "size");
    if (!size) return call.responder.error_text(size.error().message);
    // Like a depth render: the bytes are made on a pool thread.
    g_bench->pool.spawn_blocking([size = *size, responder = std::move(call.responder)]() mutable {
      responder.bytes(std::vector<std::uint8_t>(g_bench->payload.begin(), g_bench->payload.begin() + size));
    });
  });
  // The page calls this once it is loaded; the reply goes out first, and the benchmarks are queued
  // on idle so they start with the main loop running.
  app.command("ready", [](webview::CommandCall call) {
    call.responder.json_text("null");
    g_idle_add(
        [](gpointer) -> gboolean {
          benchmark::RunSpecifiedBenchmarks();
          // Destroying the top-level window is what lets app.run() return.
          gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(g_bench->view)));
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  app.scheme("benchframe", [](webview::SchemeRequest request, webview::SchemeResponder responder) {
    // A missing size query becomes "0", which gives an empty body.
    const std::size_t size = std::stoul(request.query("size").value_or("0"));
    g_bench->pool.spawn_blocking([size, responder = std::move(responder)]() mutable {
      responder.respond(webview::SchemeResponse{
          .status = 200,
          .headers = {{"Content-Type", "application/octet-stream"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Cache-Control", "no-store"}},
          .body = std::vector<std::uint8_t>(g_bench->payload.begin(), g_bench->payload.begin() + size)});
    });
  });
  app.on_setup([](webview::AppHandle handle) -> std::expected<void, std::string> {
    // Registers the bare scheme and message handler on the "main" view; the scheme is marked
    // secure and CORS-enabled so the page can fetch from it.
    return webview::with_webview(handle, "main", [](WebKitWebView* view) {
      g_bench->view = view;
      WebKitWebContext* context = webkit_web_view_get_context(view);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, "barescheme");
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "barescheme");
      webkit_web_context_register_uri_scheme(context, "barescheme", bare_scheme_request, nullptr, nullptr);
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
      // The "::bare" signal detail matches the handler name registered on the next line.
      g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(bare_message), nullptr);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    });
  });
  // This must come before app.run(), because the page's ready call can start the benchmarks as
  // soon as the loop runs.
  register_benchmarks();
  auto ran = app.run();
  if (!ran) {
    std::fprintf(stderr, "[bench] %s\n", ran.error().c_str());
    // 2 marks an app that could not run, apart from 1 for a failed page call or child.
    return 2;
  }
  // Only the parent spawns; the child inherits the variable and so does not spawn again.
  if (bench.exit_code == 0 && std::getenv("LQ_WEBVIEW_NO_PAGE_EXTENSION") == nullptr) {
    // The same byte replies as base64, in a fresh process without the page
    // extension (the choice is made when the web process starts).
    setenv("LQ_WEBVIEW_NO_PAGE_EXTENSION", "1", 1);
    // Restricts the child to the byte_reply benchmarks.
    char filter[] = "--benchmark_filter=byte_reply";
    char* child_argv[] = {argv[0], filter, nullptr};
    pid_t child = 0;
    int status = 0;
    // Re-runs this binary through /proc/self/exe; a failed spawn, a failed wait, an abnormal exit
    // or a nonzero status all give 1.
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return 1;
    }
  }
  return bench.exit_code;
}
