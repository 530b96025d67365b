// The window, its web view and the page bridge: messages from the page are
// checked (key, sending view's origin, allow-list) before any command runs;
// replies and channel messages go back as JSON arguments to two fixed page
// functions.
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>

#include <cstdio>
#include <initializer_list>
#include <map>

#include "app/linux_webview/app_core.h"
#include "app/linux_webview/main_thread.h"
#include "app/linux_webview/page_message.h"
#include "app/linux_webview/reply.h"

namespace webview::detail {
namespace {

constexpr const char* kHandlerName = "lq";

struct WindowContext {
  std::weak_ptr<AppCore> core;
  WebWindow* window = nullptr;
};

void log_refusal(const std::string& what) {
  std::fprintf(stderr, "[webview] refused %s\n", what.c_str());
  std::fflush(stderr);
}

// Calls a fixed page function with its arguments as a GVariant dictionary:
// values reach the page as JavaScript values, never as script text.
void call_page_function(WebKitWebView* view, const char* body,
                        std::initializer_list<std::pair<const char*, GVariant*>> arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : arguments) g_variant_builder_add(&builder, "{sv}", name, value);
  // WebKit reads the dictionary but never sinks or frees it: passed floating
  // it stayed alive, its serialised copy with it, for every reply and
  // message the page was sent. Held here, it goes when the call is made.
  GVariant* dictionary = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(view, body, -1, dictionary, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  g_variant_unref(dictionary);
}

void settle_with_base64(WebKitWebView* view, const SettleCall& settle, const std::string& envelope,
                        const std::string& base64) {
  call_page_function(view, "__lqSettle(doc, id, envelope, bytes)",
                     {{"doc", g_variant_new_string(settle.document.c_str())},
                      {"id", g_variant_new_int64(static_cast<gint64>(settle.call_id))},
                      {"envelope", g_variant_new_string(envelope.c_str())},
                      {"bytes", g_variant_new_string(base64.c_str())}});
}

// A byte reply whose descriptor cannot travel (the process is out of
// descriptors) still settles: its bytes go as base64, read back from the
// memory file, or the call is rejected when even that fails.
void settle_shared_as_base64(WebKitWebView* view, const SettleCall& settle, const std::string& why) {
  const SharedBytes& shared = *settle.shared;
  if (shared.size() == 0) return settle_with_base64(view, settle, settle.envelope, "");
  void* mapped = mmap(nullptr, shared.size(), PROT_READ, MAP_PRIVATE, shared.fd(), 0);
  if (mapped == MAP_FAILED) {
    const std::string reason = fmt::format("the byte reply could not be handed to the page: {}", why);
    return settle_with_base64(view, settle, reply_envelope(ErrorReply{json_string(reason)}), "");
  }
  const std::string base64 = base64_encode(static_cast<const std::uint8_t*>(mapped), shared.size());
  munmap(mapped, shared.size());
  settle_with_base64(view, settle, settle.envelope, base64);
}

// The page extension answers a byte reply once it has copied the bytes out;
// until then its memory file is not written again. An error (the web process
// went, the message found no extension) leaves the file to be closed.
void on_bytes_read(GObject* view, GAsyncResult* result, gpointer data) {
  auto* shared = static_cast<std::shared_ptr<const SharedBytes>*>(data);
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (answer != nullptr) {
    (*shared)->read();
    g_object_unref(answer);
  }
  delete shared;
}

void deliver_to_page(WebKitWebView* view, PageEvent&& event) {
  if (auto* settle = std::get_if<SettleCall>(&event); settle && settle->shared) {
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    if (g_unix_fd_list_append(fds, settle->shared->fd(), &error) == 0) {  // duplicates the descriptor
      GVariant* parameters =
          g_variant_new("(sxst)", settle->document.c_str(), static_cast<gint64>(settle->call_id),
                        settle->envelope.c_str(), static_cast<guint64>(settle->shared->size()));
      settle->shared->handed_over();
      webkit_web_view_send_message_to_page(view,
                                           webkit_user_message_new_with_fd_list("lq.settle-bytes", parameters, fds),
                                           nullptr, on_bytes_read, new std::shared_ptr<const SharedBytes>(settle->shared));
    } else {
      const std::string why = error != nullptr ? error->message : "no descriptor";
      g_clear_error(&error);
      settle_shared_as_base64(view, *settle, why);
    }
    g_object_unref(fds);
    return;
  }
  if (auto* settle = std::get_if<SettleCall>(&event)) {
    settle_with_base64(view, *settle, settle->envelope, settle->base64);
  } else if (auto* message = std::get_if<ChannelMessage>(&event)) {
    call_page_function(view, "__lqDeliver(doc, channel, message)",
                       {{"doc", g_variant_new_string(message->document.c_str())},
                        {"channel", g_variant_new_int64(static_cast<gint64>(message->channel_id))},
                        {"message", g_variant_new_string(message->message.c_str())}});
  }
}

// The layer's own commands: window controls, the byte-reply road and native file dialogs.
using LayerCommand = void (*)(WebWindow&, CommandCall);
const std::map<std::string, LayerCommand, std::less<>>& layer_commands() {
  static const std::map<std::string, LayerCommand, std::less<>> commands = {
      {"lq.window.minimize",
       [](WebWindow& w, CommandCall call) {
         gtk_window_iconify(w.window);
         call.responder.json_text("null");
       }},
      {"lq.window.toggle_maximize",
       [](WebWindow& w, CommandCall call) {
         if (gtk_window_is_maximized(w.window)) {
           gtk_window_unmaximize(w.window);
         } else {
           gtk_window_maximize(w.window);
         }
         call.responder.json_text("null");
       }},
      {"lq.window.close",
       [](WebWindow& w, CommandCall call) {
         call.responder.json_text("null");
         gtk_window_close(w.window);
       }},
      {"lq.window.start_dragging",
       [](WebWindow& w, CommandCall call) {
         // The press that asked for the drag is still held: start the move
         // from where the pointer is now.
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
         gint x = 0;
         gint y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
         call.responder.json_text("null");
       }},
      {"lq.byte_replies",
       [](WebWindow& w, CommandCall call) {
         // Only the view knows whether the page extension is loaded; the page
         // picks the road for large payloads from this answer.
         call.responder.json_text(w.page->shares_memory() ? R"({"sharedMemory":true})" : R"({"sharedMemory":false})");
       }},
      {"lq.dialog.open", [](WebWindow& w, CommandCall call) { open_file_dialog(w, false, std::move(call)); }},
      {"lq.dialog.save", [](WebWindow& w, CommandCall call) { open_file_dialog(w, true, std::move(call)); }},
  };
  return commands;
}

void handle_script_message(WindowContext& ctx, WebKitJavascriptResult* result) {
  auto core = ctx.core.lock();
  if (!core || ctx.window->view == nullptr) return;
  WebWindow& w = *ctx.window;

  const gchar* uri = webkit_web_view_get_uri(w.view);
  if (uri == nullptr || !on_origin(uri, core->origin)) {
    log_refusal(fmt::format("a page message from `{}`", uri ? uri : ""));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log_refusal("a page message that is not a string");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto call = parse_page_message(text, core->key);
  g_free(text);
  if (!call) {
    // Nothing answers: a sender without the key has no call to settle.
    log_refusal(fmt::format("a page message: {}", call.error()));
    return;
  }
  // Answers go to the document that asked, and to no later one.
  auto page = std::make_shared<DocumentLink>(w.page, call->document);
  const auto& own = layer_commands();
  if (auto it = own.find(call->command); it != own.end() && call->args_error.empty()) {
    if (call->args.is_null()) call->args = base::json::Value::object();
    it->second(w, CommandCall{call->command, std::move(call->args), Responder(page, call->id, call->command), page,
                              core->state});
    return;
  }
  core->commands.dispatch(std::move(*call), page, core->state);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // Nothing may unwind into WebKit's C caller.
  try {
    handle_script_message(*static_cast<WindowContext*>(data), result);
  } catch (const std::exception& e) {
    log_refusal(fmt::format("a page message: handling it threw: {}", e.what()));
  } catch (...) {
    log_refusal("a page message: handling it threw");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  auto core = ctx->core.lock();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      if (core && (on_origin(target, core->origin) || target == "about:blank")) return FALSE;  // default: use
      log_refusal(fmt::format("navigation to `{}`", target));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log_refusal("a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Never download: an answer the view cannot show is dropped.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        log_refusal("a download");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  if (std::string_view(webkit_user_message_get_name(message)) != "lq.page-extension-ready") return FALSE;
  ctx->window->page->set_shares_memory(true);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // A new web process announces its extension again.
  static_cast<WindowContext*>(data)->window->page->set_shares_memory(false);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  // WebKit may keep the content manager past the view; nothing of ours may
  // be called with this context once it is gone.
  if (ctx->window->view != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(ctx->window->view), ctx);
    g_signal_handlers_disconnect_by_data(ctx->window->view, ctx);
    g_signal_handlers_disconnect_by_data(ctx->window->view, ctx->window);  // the file chooser's
  }
  ctx->window->page->close();
  ctx->window->view = nullptr;
  auto core = ctx->core.lock();
  if (!core) return;
  std::erase_if(core->windows, [&](const auto& w) { return w.get() == ctx->window; });
  delete ctx;
  if (core->windows.empty()) gtk_main_quit();
}

}  // namespace

std::expected<void, std::string> open_window(const std::shared_ptr<AppCore>& core) {
  const WindowConfig& cfg = core->config.window;
  auto owned = std::make_unique<WebWindow>();
  WebWindow* w = owned.get();
  w->label = cfg.label;
  auto* ctx = new WindowContext{core, w};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), ctx);
  if (!webkit_user_content_manager_register_script_message_handler(content, kHandlerName)) {
    g_object_unref(content);
    delete ctx;
    return std::unexpected(std::string("cannot register the page message handler"));
  }
  // Only the top frame of our own origin gets the bridge.
  const std::string allow = core->origin + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = bridge_script(core->key);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  for (const std::string& extra : core->config.extra_user_scripts) {
    WebKitUserScript* added = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, added);
    webkit_user_script_unref(added);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager",
                                         content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, core->config.console_to_stdout);
#ifdef LQ_WEBVIEW_DEVELOPER_EXTRAS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  w->page = std::make_shared<QueuedPageLink>(main_queue(), [view = w->view](PageEvent&& e) {
    deliver_to_page(view, std::move(e));
  });

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), ctx);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), ctx);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ctx);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w->window);
  w->file_dialogs = core->config.file_dialogs;
  g_signal_connect(w->view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), w);
  gtk_window_set_title(w->window, cfg.title.c_str());
  gtk_window_set_default_size(w->window, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w->window, cfg.decorated ? TRUE : FALSE);
  gtk_window_set_resizable(w->window, TRUE);
  if (cfg.centered) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  set_window_icon(w->window, cfg);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), ctx);

  core->windows.push_back(std::move(owned));
  webkit_web_view_load_uri(w->view, (core->origin + "/" + cfg.page).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

}  // namespace webview::detail
