// Custom URI schemes: requests are handed to the handler on the main thread
// with a responder that any thread may answer; the answer is finished on the
// main thread, with exactly the status and headers the handler gave.
#include <libsoup/soup.h>

#include <cstdio>
#include <string>

#include "app/linux_webview/app_core.h"
#include "app/linux_webview/body_stream.h"
#include "app/linux_webview/main_thread.h"

namespace webview::detail {
namespace {

// Bodies of scheme requests are small (the page sends its options in the
// query); anything larger is refused rather than read on the main thread.
constexpr gsize kMaxRequestBody = 1 << 20;

class RequestSink final : public SchemeSink {
 public:
  explicit RequestSink(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~RequestSink() override {
    // The last reference may go on a pool thread; GObjects of WebKit are
    // released on the main thread.
    if (request_ != nullptr) run_on_main([r = request_] { g_object_unref(r); });
  }

  void finish(SchemeResponse response) override {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    run_on_main([request, status = response.status, headers = std::move(response.headers), body] {
      GBytes* bytes = g_bytes_new_with_free_func(
          body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
      finish_scheme_request(request, status, headers, bytes);
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
};

struct SchemeEntry {
  std::weak_ptr<AppCore> core;
  SchemeHandler handler;
  SchemeOptions options;
};

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// Reads the request body into `req`; false when it was answered instead.
bool read_body(WebKitURISchemeRequest* request, SchemeRequest& req) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return true;
  std::vector<std::uint8_t> buffer(kMaxRequestBody + 1);
  gsize read = 0;
  const bool ok =
      g_input_stream_read_all(body, buffer.data(), buffer.size(), &read, nullptr, nullptr) && read <= kMaxRequestBody;
  g_object_unref(body);
  if (!ok) {
    finish_scheme_request(request, 413, {}, g_bytes_new(nullptr, 0));
    return false;
  }
  buffer.resize(read);
  req.body = std::move(buffer);
  return true;
}

void handle_request(WebKitURISchemeRequest* request, const SchemeEntry& entry) {
  SchemeRequest req;
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (!entry.options.reads_bodies && req.method != "GET" && req.method != "HEAD") {
    // The page reads scheme answers with fetch(): let it see the refusal.
    const std::string_view text = "method not allowed";
    finish_scheme_request(request, 405,
                          {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain; charset=utf-8"}},
                          g_bytes_new(text.data(), text.size()));
    return;
  }
  req.url = webkit_uri_scheme_request_get_uri(request);
  auto parsed = parse_url(req.url);
  if (!parsed) {
    const std::string text = parsed.error();
    finish_scheme_request(request, 400, {{"Content-Type", "text/plain; charset=utf-8"}},
                          g_bytes_new(text.data(), text.size()));
    return;
  }
  req.parsed = std::move(*parsed);
  req.headers = request_headers(request);
  if (entry.options.reads_bodies && !read_body(request, req)) return;
  entry.handler(std::move(req), SchemeResponder(std::make_shared<RequestSink>(request)));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  // Nothing may unwind into WebKit's C caller. A handler that throws has
  // dropped its responder on the way out, which answers 500.
  try {
    handle_request(request, *static_cast<SchemeEntry*>(data));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[webview] a scheme handler threw: %s\n", e.what());
    std::fflush(stderr);
  } catch (...) {
    std::fprintf(stderr, "[webview] a scheme handler threw\n");
    std::fflush(stderr);
  }
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const Headers& headers, GBytes* body) {
  const gsize size = g_bytes_get_size(body);
  // Our stream: WebKit's reads of a GIO memory stream cost a turn of the
  // main loop and a shared-memory message per 8 KiB (body_stream.h).
  GInputStream* stream = body_stream_new(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string_view reason = status_reason(status);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        reason.empty() ? nullptr : std::string(reason).c_str());
  // set_http_headers replaces every header, so all of them go in at once;
  // Content-Type also sets the MIME type the loader goes by.
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  if (auto type = header_value(headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void register_scheme(const std::shared_ptr<AppCore>& core, SchemeRegistration registration) {
  const std::string& scheme = registration.scheme;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  auto* entry = new SchemeEntry{core, std::move(registration.handler), registration.options};
  webkit_web_context_register_uri_scheme(core->context, scheme.c_str(), on_request, entry,
                                         [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
}

}  // namespace webview::detail
