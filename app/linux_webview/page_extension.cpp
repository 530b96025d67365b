// Loaded into the web process: takes byte replies that arrive as a memory
// file and settles the page's call with an ArrayBuffer. WebKit's script
// message reply cannot carry an ArrayBuffer and base64 text costs an encode,
// a decode and a third more bytes; a descriptor costs one copy each side.
//
// JavaScriptCore refuses array buffers over outside memory, so the bytes are
// copied from the mapping into a buffer JavaScript allocated.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_origin;  // "scheme://host" of the page this serves

bool on_origin(std::string_view uri) {
  if (!uri.starts_with(g_origin)) return false;
  return uri.size() == g_origin.size() || uri[g_origin.size()] == '/' || uri[g_origin.size()] == '?' ||
         uri[g_origin.size()] == '#';
}

// Parameters (xst): call id, envelope, byte count; the file is descriptor 0.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != "lq.settle-bytes") return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (parameters == nullptr || fds == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(xst)"))) return TRUE;
  const char* uri = webkit_web_page_get_uri(page);
  if (uri == nullptr || !on_origin(uri)) return TRUE;
  gint64 id = 0;
  const char* envelope = nullptr;
  guint64 size = 0;
  g_variant_get(parameters, "(x&st)", &id, &envelope, &size);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  close(fd);
  if (mapped == MAP_FAILED) return TRUE;  // the call stays unsettled: nothing safe to answer with

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
  JSCValue* buffer = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  gsize length = 0;
  void* data = jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
  if (data != nullptr && length == size && size > 0) std::memcpy(data, mapped, size);
  if (mapped != nullptr) munmap(mapped, size);
  JSCValue* settle = jsc_context_get_value(context, "__lqSettle");
  if (jsc_value_is_function(settle)) {
    JSCValue* result = jsc_value_function_call(settle, G_TYPE_DOUBLE, static_cast<double>(id), G_TYPE_STRING, envelope,
                                               JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
    g_object_unref(result);
  }
  g_object_unref(settle);
  g_object_unref(buffer);
  g_object_unref(constructor);
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  // Tell the view this page reads shared memory from now on.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("lq.page-extension-ready", nullptr), nullptr,
                                       nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* user_data) {
  if (user_data == nullptr || !g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING)) return;
  g_origin = g_variant_get_string(const_cast<GVariant*>(user_data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
