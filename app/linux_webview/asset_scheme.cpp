// The page's own origin: files embedded as a GResource, answered on the
// main thread straight from the resource's memory. HTML carries the
// content-security policy.
#include <string>
#include <string_view>

#include "app/linux_webview/app_core.h"

namespace webview::detail {
namespace {

// The first listed suffix that the path ends with wins, so "app.js" gives text/javascript.
// Anything else is octet-stream, and with nosniff the view does not guess a type.
std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

void answer_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  // The text is copied into new bytes, whose ownership passes to finish_scheme_request.
  finish_scheme_request(request, status, {{"Content-Type", "text/plain; charset=utf-8"}},
                        g_bytes_new(text.data(), text.size()));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the weak pointer made at registration. Once the core is gone the lock fails and
  // every request gets a 503.
  auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  if (!core) return answer_text(request, 503, "the application is shutting down");
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method is served like GET.
  if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    return answer_text(request, 405, "method not allowed");
  }
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  // Only "localhost" is served, matching the origin "{asset_scheme}://localhost".
  if (!url || url->host != "localhost") return answer_text(request, 404, "not found");
  std::string path = url->path;
  // The root maps to the window's page: "/" becomes "/index.html" with the default config.
  if (path == "/") path = "/" + core->config.window.page;
  // GResource paths have no "." or ".." segments to climb out with, but
  // refuse them anyway so a lookup never depends on that.
  if (path.find("/..") != std::string::npos || path.find("/./") != std::string::npos) {
    return answer_text(request, 404, "not found");
  }
  // Looked up under the configured prefix, so prefix "/p" and "/app.js" read "/p/app.js".
  GBytes* bytes = g_resources_lookup_data((core->config.asset_resource_prefix + path).c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return answer_text(request, 404, "not found");
  const std::string_view type = content_type_for(path);
  Headers headers{{"Content-Type", std::string(type)}, {"X-Content-Type-Options", "nosniff"}};
  // The policy goes only on HTML answers, and only when one is configured.
  if (type.starts_with("text/html") && !core->config.content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", core->config.content_security_policy);
  }
  // Ownership of the looked-up bytes passes to finish_scheme_request, so they are not released
  // here.
  finish_scheme_request(request, 200, headers, bytes);
}

}  // namespace

void register_asset_scheme(const std::shared_ptr<AppCore>& core) {
  const char* scheme = core->config.asset_scheme.c_str();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  // The weak pointer keeps the registration from holding the core alive; WebKit deletes it through
  // the destroy callback.
  webkit_web_context_register_uri_scheme(core->context, scheme, on_asset_request, new std::weak_ptr<AppCore>(core),
                                         [](gpointer p) { delete static_cast<std::weak_ptr<AppCore>*>(p); });
}

}  // namespace webview::detail
