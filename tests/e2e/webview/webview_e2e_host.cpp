// The end-to-end host: the real webview layer with a test page and test
// commands. The page first reloads itself, and has its web process ended
// and reloaded, with answers held across each; then it runs its checks and
// reports them; the host then keeps two screenshots, ends the web process to
// see the termination signal arrive, and exits 0 only when everything held.
//
//   webview_e2e_host <first|second> <artifact dir>
// XDG_DATA_HOME must name the data directory both phases share.
#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>

#include "app/linux_webview/app.h"
#include "app/linux_webview/args.h"
#include "app/linux_webview/channel.h"
#include "app/linux_webview/content_policy.h"
#include "app/linux_webview/main_thread.h"
#include "app/linux_webview/webview_access.h"
#include "base/executor.h"
#include "tools/x11/x11_window.h"

namespace {

using webview::CommandCall;

// A call the host answers only when the page says "release": one made by a
// document that is gone by then, or by the one that replaced it.
struct HeldCall {
  std::string value;
  std::uint32_t bytes = 0;  // answer with this many bytes instead of {"value": …}
  webview::Channel channel;
  webview::Responder responder;
};

// The page's documents, in the order they load: a reload with answers held
// across it, then an ended web process and a reload, then the checks.
constexpr const char* kStages[] = {"reload-before", "reload-after", "crash-before", "crash-after"};

// The next answer of a file dialog, given by the page; none: a cancel.
struct ScriptedDialog {
  webview::FileDialogAnswer answer;
  bool from_pool = false;
};

struct HostState {
  std::string phase;
  std::size_t stage = 0;
  std::vector<HeldCall> held;
  std::map<std::string, std::string> carried;  // results of the documents before the last
  bool reload_on_termination = false;
  std::filesystem::path artifacts;
  std::atomic<int> recorded_calls{0};
  base::Executor pool{base::Executor::Options{.task_threads = 2, .blocking_threads = 8}};
  bool results_ok = false;
  bool terminated_seen = false;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebView* view = nullptr;
  std::deque<ScriptedDialog> dialog_script;
  base::json::Value dialog_requests = base::json::Value::array();
  // The page's last sign of progress and when it came (main thread only).
  std::string last_progress = "nothing yet (the window opens)";
  std::size_t progress_count = 0;
  gint64 started_us = g_get_monotonic_time();
  gint64 last_progress_us = started_us;
};

// A phase may take minutes on a busy machine, and one step of it (a web
// process ended and started anew) many seconds; a page that shows no
// progress at all for this long is stuck.
constexpr gint64 kQuietLimitSeconds = 60;

void note_progress(HostState& host, std::string what) {
  host.last_progress = std::move(what);
  ++host.progress_count;
  host.last_progress_us = g_get_monotonic_time();
}

// Ends the run when the page has been quiet too long, naming the last
// thing it did.
void watch_progress(HostState& host) {
  g_timeout_add_seconds(
      1,
      [](gpointer data) -> gboolean {
        auto& h = *static_cast<HostState*>(data);
        const gint64 now = g_get_monotonic_time();
        if (now - h.last_progress_us < kQuietLimitSeconds * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
        std::fprintf(stderr,
                     "[e2e] %s: timed out: no progress for %lld s; the last was %s (sign %zu, document stage %zu, "
                     "%.1f s into the phase)\n",
                     h.phase.c_str(), static_cast<long long>(kQuietLimitSeconds), h.last_progress.c_str(),
                     h.progress_count, h.stage, static_cast<double>(h.last_progress_us - h.started_us) / 1e6);
        std::_Exit(3);
      },
      &host);
}

// Registers a command whose every call counts as the page's progress.
void command(webview::App& app, HostState& host, const std::string& name, webview::CommandHandler handler) {
  app.command(name, [&host, name, handler = std::move(handler)](CommandCall call) {
    note_progress(host, "the command `" + name + "`");
    handler(std::move(call));
  });
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + 7) & 255);
  return out;
}

std::vector<std::uint8_t> tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 4);
  gdk_pixbuf_fill(pixbuf, 0x2080ffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

void finish(HostState& host) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(host.view));
  gtk_widget_destroy(window);  // the last window: the event loop ends
}

void keep_screenshots(HostState& host) {
  // The whole window, as the X server shows it.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(host.view));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  const auto window_png = (host.artifacts / fmt::format("webview-{}-window.png", host.phase)).string();
  if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                   gdk_window_get_height(gdk_window))) {
    gdk_pixbuf_save(shot, window_png.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  } else {
    std::fprintf(stderr, "[e2e] no window screenshot\n");
  }
  // The page, as WebKit renders it; then end the web process.
  webkit_web_view_get_snapshot(
      host.view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& h = *static_cast<HostState*>(data);
        note_progress(h, "the page snapshot");
        GError* error = nullptr;
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          const auto page_png = (h.artifacts / fmt::format("webview-{}-page.png", h.phase)).string();
          cairo_surface_write_to_png(surface, page_png.c_str());
          cairo_surface_destroy(surface);
        } else {
          std::fprintf(stderr, "[e2e] no page snapshot: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        webkit_web_view_terminate_web_process(h.view);
      },
      &host);
}

void on_report(HostState& host, CommandCall call) {
  auto results = webview::json_arg(call, "results");
  if (!results || !results->is_object()) return call.responder.error_text("no results");
  for (const auto& [name, outcome] : host.carried) (*results)[name] = outcome;
  int failures = 0;
  for (const auto& [name, outcome] : results->items()) {
    const std::string text = outcome.is_string() ? outcome.get<std::string>() : outcome.dump();
    std::fprintf(stderr, "[e2e] %s: %s: %s\n", host.phase.c_str(), name.c_str(), text.c_str());
    if (text != "ok") ++failures;
  }
  // The window's geometry: 1440 x 900, centred on the 1920 x 1080 screen,
  // without system decorations.
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(host.view)));
  gint width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  const bool geometry_ok = width == 1440 && height == 900 && x == 240 && y == 90 && !gtk_window_get_decorated(window);
  std::fprintf(stderr, "[e2e] %s: window geometry: %dx%d at %d,%d, decorated=%d: %s\n", host.phase.c_str(), width,
               height, x, y, gtk_window_get_decorated(window), geometry_ok ? "ok" : "FAIL");
  if (!geometry_ok) ++failures;
  host.results_ok = failures == 0 && results->size() >= 30;
  std::fprintf(stderr, "[e2e] %s: %zu checks, %d failed\n", host.phase.c_str(), results->size(), failures);
  call.responder.json_text("null");
  keep_screenshots(host);
}

// Answers that cross a reload or a new web process.
void add_document_commands(webview::App& app, HostState& host) {
  command(app, host, "stage", [&host](CommandCall call) {
    const std::size_t n = host.stage++;
    call.responder.json(base::json::Value(n < std::size(kStages) ? kStages[n] : "checks"));
  });
  command(app, host, "hold", [&host](CommandCall call) {
    auto channel = webview::channel_arg(call, "onProgress");
    auto value = webview::text_arg(call, "value");
    if (!channel) return call.responder.error_text(channel.error().message);
    if (!value) return call.responder.error_text(value.error().message);
    host.held.push_back(HeldCall{*value, call.args.value("bytes", 0u), *channel, std::move(call.responder)});
  });
  command(app, host, "release", [&host](CommandCall call) {
    // Oldest first: what an ended document asked for travels before the
    // answers of the one that replaced it.
    for (HeldCall& held : host.held) {
      held.channel.send(base::json::Value{{"value", held.value}});
      if (held.bytes > 0) {
        held.responder.bytes(pattern(held.bytes));
      } else {
        held.responder.json(base::json::Value{{"value", held.value}});
      }
    }
    host.held.clear();
    call.responder.json_text("null");
  });
  command(app, host, "crash_and_reload", [&host](CommandCall call) {
    call.responder.json_text("null");
    host.reload_on_termination = true;
    g_idle_add(
        [](gpointer data) -> gboolean {
          webkit_web_view_terminate_web_process(static_cast<HostState*>(data)->view);
          return G_SOURCE_REMOVE;
        },
        &host);
  });
  command(app, host, "carry", [&host](CommandCall call) {
    auto name = webview::text_arg(call, "name");
    auto outcome = webview::text_arg(call, "outcome");
    if (!name || !outcome) return call.responder.error_text("carry needs a name and an outcome");
    host.carried[*name] = *outcome;
    call.responder.json_text("null");
  });
}

// Byte replies when descriptors run out, and ones whose memory file the page
// cannot read.
void add_descriptor_commands(webview::App& app, HostState& host) {
  command(app, host, "bytes_without_descriptors", [&host](CommandCall call) {
    auto size = webview::u32_arg(call, "size");
    if (!size) return call.responder.error_text(size.error().message);
    // Descriptors are taken away just before the reply is delivered and
    // given back just after, by jobs queued around it for this thread: one
    // run of the queue, so nothing else of the main loop runs in between.
    // The reply, and its memory file, are made on a pool thread while this
    // thread waits, so the queue cannot run before all three are in it.
    auto saved = std::make_shared<rlimit>();
    getrlimit(RLIMIT_NOFILE, saved.get());
    webview::run_on_main([saved] {
      rlimit none = *saved;
      none.rlim_cur = 0;
      setrlimit(RLIMIT_NOFILE, &none);
    });
    std::latch queued(1);
    host.pool.spawn_blocking([&queued, saved, size = *size, responder = std::move(call.responder)]() mutable {
      responder.bytes(pattern(size));
      webview::run_on_main([saved] { setrlimit(RLIMIT_NOFILE, saved.get()); });
      queued.count_down();
    });
    queued.wait();
  });
  command(app, host, "bytes_unreadable", [](CommandCall call) {
    // A byte reply whose "memory file" is a pipe: it cannot be mapped, and
    // where the page reads shared memory the page side must reject the call.
    int ends[2];
    if (!call.page->shares_memory()) return call.responder.error_text("the page reads no shared memory");
    if (pipe2(ends, O_CLOEXEC) != 0) return call.responder.error_text("no pipe");
    close(ends[1]);
    auto shared = std::make_shared<const webview::SharedBytes>(
        nullptr, webview::ReplyFile{.reader = base::UniqueFd(ends[0]), .capacity = 4096}, 4096);
    call.page->send(webview::SettleCall{.call_id = call.responder.call_id(),
                                        .envelope = R"({"ok":true,"bytes":true})",
                                        .shared = std::move(shared)});
    call.responder.json_text("null");  // too late: the page drops a second answer
  });
}

// Every file dialog the page opens is recorded and answered from the
// script; one nobody scripted is cancelled.
void answer_dialog(HostState& host, webview::FileDialogRequest request, webview::FileDialogReply reply) {
  base::json::Value filters = base::json::Value::array();
  for (const auto& filter : request.filters) filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  host.dialog_requests.push_back({{"kind", webview::file_dialog_kind_name(request.kind)},
                                  {"title", request.title.value_or("")},
                                  {"defaultPath", request.default_path.value_or("")},
                                  {"multiple", request.multiple},
                                  {"filters", filters},
                                  {"mimeTypes", request.mime_types},
                                  {"window", request.window},
                                  {"scripted", !host.dialog_script.empty()}});
  if (host.dialog_script.empty()) return reply.cancel();
  ScriptedDialog next = std::move(host.dialog_script.front());
  host.dialog_script.pop_front();
  if (!next.from_pool) return reply.answer(std::move(next.answer));
  host.pool.spawn_blocking([next = std::move(next), reply = std::move(reply)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply.answer(std::move(next.answer));
  });
}

void add_dialog_commands(webview::App& app, HostState& host) {
  // {answer: [file names] | null, pool}: the files are made in the artifact
  // directory, each holding its own name; answers with their paths.
  command(app, host, "script_dialog", [&host](CommandCall call) {
    ScriptedDialog next{.answer = std::nullopt, .from_pool = call.args.value("pool", false)};
    base::json::Value paths = base::json::Value::array();
    if (const auto names = call.args.find("answer"); names != call.args.end() && names->is_array()) {
      next.answer.emplace();
      for (const auto& name : *names) {
        const std::string file = (host.artifacts / "dialogs" / name.get<std::string>()).string();
        std::filesystem::create_directories(host.artifacts / "dialogs");
        std::ofstream(file, std::ios::trunc) << name.get<std::string>();
        next.answer->push_back(file);
        paths.push_back(file);
      }
    }
    host.dialog_script.push_back(std::move(next));
    call.responder.json(paths);
  });
  command(app, host, "dialog_requests", [&host](CommandCall call) {
    call.responder.json(std::exchange(host.dialog_requests, base::json::Value::array()));
  });
  command(app, host, "click", [](CommandCall call) {
    auto x = lq_x11::Connection::open();
    if (!x) return call.responder.error_text(x.error());
    auto window = lq_x11::find_window(x->display(), "webview end-to-end");
    if (!window) return call.responder.error_text("no window");
    auto clicked = lq_x11::click(x->display(), *window, static_cast<int>(call.args.value("x", 0.0)),
                                 static_cast<int>(call.args.value("y", 0.0)));
    if (!clicked) return call.responder.error_text(clicked.error());
    call.responder.json_text("null");
  });
}

void add_commands(webview::App& app, HostState& host) {
  command(app, host, "phase", [&host](CommandCall call) { call.responder.json(base::json::Value(host.phase)); });
  command(app, host, "echo", [](CommandCall call) { call.responder.json(call.args); });
  command(app, host, "fail_object", [](CommandCall call) {
    base::json::Ordered error;
    error["code"] = "TEST_FAILURE";
    error["severity"] = "error";
    error["raw"] = "it failed";
    call.responder.error_object(error);
  });
  command(app, host, "fail_text", [](CommandCall call) { call.responder.error_text("plain failure"); });
  command(app, host, "bytes", [](CommandCall call) {
    auto size = webview::u32_arg(call, "size");
    if (!size) return call.responder.error_text(size.error().message);
    call.responder.bytes(pattern(*size));
  });
  command(app, host, "async_echo", [&host](CommandCall call) {
    host.pool.spawn_blocking([&host, call = std::move(call)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      base::json::Value reply{{"value", call.args.value("value", 0)},
                              {"thread", std::this_thread::get_id() == host.main_thread ? "main" : "pool"}};
      call.responder.json(reply);
    });
  });
  command(app, host, "drop_reply", [](CommandCall) {});
  command(app, host, "record_call", [&host](CommandCall call) {
    ++host.recorded_calls;
    call.responder.json_text("null");
  });
  command(app, host, "call_count", [&host](CommandCall call) { call.responder.json(base::json::Value(host.recorded_calls.load())); });
  command(app, host, "secret_command", [](CommandCall call) { call.responder.json_text("\"leaked\""); });
  command(app, host, "progress", [&host](CommandCall call) {
    auto channel = webview::channel_arg(call, "onProgress");
    auto count = webview::u32_arg(call, "count");
    if (!channel) return call.responder.error_text(channel.error().message);
    if (!count) return call.responder.error_text(count.error().message);
    // With "bytes", the final reply is that many bytes instead of "done".
    const std::uint32_t bytes = call.args.value("bytes", 0u);
    host.pool.spawn_blocking(
        [channel = *channel, count = *count, bytes, responder = std::move(call.responder)]() mutable {
          for (std::uint32_t i = 0; i < count; ++i) {
            channel.send(base::json::Value{{"sentBytes", i}, {"totalBytes", count}});
          }
          if (bytes > 0) return responder.bytes(pattern(bytes));
          responder.json(base::json::Value("done"));
        });
  });
  // What this process holds on the heap now, for the page to see that
  // replies leave nothing behind.
  command(app, host, "heap_in_use", [](CommandCall call) {
    const struct mallinfo2 heap = mallinfo2();
    call.responder.json(base::json::Value(static_cast<std::uint64_t>(heap.uordblks + heap.hblkhd)));
  });
  command(app, host, "report", [&host](CommandCall call) { on_report(host, std::move(call)); });
  add_document_commands(app, host);
  add_descriptor_commands(app, host);
  add_dialog_commands(app, host);
}

void add_frame_scheme(webview::App& app, HostState& host) {
  app.scheme("testframe", [&host](webview::SchemeRequest request, webview::SchemeResponder responder) {
    const std::string path = request.parsed.path;
    const webview::Headers cors{{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
    if (path == "/data") {
      const auto size = std::stoul(request.query("size").value_or("0"));
      host.pool.spawn_blocking([size, cors, responder = std::move(responder)]() mutable {
        webview::Headers headers = cors;
        headers.emplace_back("Content-Type", "application/octet-stream");
        responder.respond(webview::SchemeResponse{.status = 200, .headers = headers, .body = pattern(size)});
      });
    } else if (path == "/gone") {
      webview::Headers headers = cors;
      headers.emplace_back("Content-Type", "application/json");
      const std::string body = R"({"code":"FRAME_GONE"})";
      responder.respond({.status = 410, .headers = headers, .body = {body.begin(), body.end()}});
    } else if (path == "/image") {
      responder.respond({.status = 200, .headers = {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}},
                         .body = tiny_png()});
    } else if (path == "/no-cors") {
      responder.respond({.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = {1, 2, 3}});
    } else {
      const std::string body = "bad path";
      responder.respond({.status = 404, .headers = {}, .body = {body.begin(), body.end()}});
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <first|second> <artifact dir>\n", argv[0]);
    return 2;
  }
  HostState host;
  host.phase = argv[1];
  host.artifacts = argv[2];
  std::filesystem::create_directories(host.artifacts);

  std::set<std::string> allowed{"phase",    "echo",  "fail_object", "fail_text",        "bytes",
                                "async_echo", "drop_reply", "record_call", "call_count", "progress",
                                "report",   "stage", "hold",        "release",          "crash_and_reload",
                                "carry",    "bytes_without_descriptors",  "bytes_unreadable",
                                "script_dialog", "dialog_requests", "click", "heap_in_use"};
  webview::App app(webview::AppConfig{
      .identifier = "com.vorlix.pelvaron",
      .asset_scheme = "lq",
      .asset_resource_prefix = "/lq/e2e/page",
      .content_security_policy = webview::content_security_policy({"testframe"}),
      .allowed_commands = allowed,
      .window = {.title = "webview end-to-end"},
      .file_dialogs = [&host](webview::FileDialogRequest request, webview::FileDialogReply reply) {
        answer_dialog(host, std::move(request), std::move(reply));
      },
  });
  add_commands(app, host);
  add_frame_scheme(app, host);
  app.on_setup([&host](webview::AppHandle handle) -> std::expected<void, std::string> {
    if (!handle.data_dir()) return std::unexpected(std::string("no data directory"));
    // The desktop's locale may write numbers with a decimal comma (the run
    // script sets one up); once GTK runs they must still print with a point.
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 1.5);
    if (std::string(number) != "1.5") return std::unexpected(fmt::format("numbers print as {} once GTK runs", number));
    return webview::with_webview(handle, "main", [&host](WebKitWebView* view) {
      host.view = view;
      g_signal_connect(view, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView* ended, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto& h = *static_cast<HostState*>(data);
                         note_progress(h, "the end of the web process");
                         if (std::exchange(h.reload_on_termination, false)) {
                           std::fprintf(stderr, "[e2e] %s: web process ended on purpose, reloading\n",
                                        h.phase.c_str());
                           webkit_web_view_reload(ended);
                           return;
                         }
                         h.terminated_seen = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
                         std::fprintf(stderr, "[e2e] %s: web process terminated, reason %d\n", h.phase.c_str(),
                                      static_cast<int>(reason));
                         finish(h);
                       }),
                       &host);
      g_signal_connect(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         note_progress(*static_cast<HostState*>(data),
                                       fmt::format("a document's load event {}", static_cast<int>(event)));
                       }),
                       &host);
    });
  });
  watch_progress(host);
  auto ran = app.run();
  if (!ran) {
    std::fprintf(stderr, "[e2e] %s\n", ran.error().c_str());
    return 2;
  }
  const bool ok = host.results_ok && host.terminated_seen;
  std::fprintf(stderr, "[e2e] %s: %s\n", host.phase.c_str(), ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
