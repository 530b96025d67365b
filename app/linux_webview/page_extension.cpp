// Loaded into the web process: takes byte replies that arrive as a memory
// file and settles the page's call with an ArrayBuffer. WebKit's script
// message reply cannot carry an ArrayBuffer and base64 text costs an encode,
// a decode and a third more bytes; a descriptor costs one copy each side.
//
// JavaScriptCore refuses array buffers over outside memory, so the bytes are
// read from the file into a buffer JavaScript allocated.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

// Beside this file: the module is built without our include root.
#include "memory_file_read.h"

namespace {

std::string g_origin;  // "scheme://host" of the page this serves

bool on_origin(std::string_view uri) {
  if (!uri.starts_with(g_origin)) return false;
  return uri.size() == g_origin.size() || uri[g_origin.size()] == '/' || uri[g_origin.size()] == '?' ||
         uri[g_origin.size()] == '#';
}

// Settles the call through the page's bridge, with `buffer` as the bytes
// (null: none, for a rejecting envelope). The bridge drops an answer for
// another document.
void settle(JSCContext* context, const char* doc, gint64 id, const char* envelope, JSCValue* buffer) {
  JSCValue* function = jsc_context_get_value(context, "__lqSettle");
  if (jsc_value_is_function(function)) {
    JSCValue* result;
    if (buffer != nullptr) {
      result = jsc_value_function_call(function, G_TYPE_STRING, doc, G_TYPE_DOUBLE, static_cast<double>(id),
                                       G_TYPE_STRING, envelope, JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
    } else {
      result = jsc_value_function_call(function, G_TYPE_STRING, doc, G_TYPE_DOUBLE, static_cast<double>(id),
                                       G_TYPE_STRING, envelope, G_TYPE_STRING, "", G_TYPE_NONE);
    }
    g_object_unref(result);
  }
  g_object_unref(function);
}

std::string rejection(std::string_view reason) {
  // The reasons are our own fixed ASCII texts: nothing to escape.
  return std::string(R"({"ok":false,"error":"the byte reply could not be read: )") + std::string(reason) + "\"}";
}

// The ArrayBuffer the call offered for its bytes when it is a plain one of
// exactly `size` bytes, else null. Its pages were written by an earlier
// reply, so reading into it costs no page faults; a fresh buffer of 4 MB
// costs a fault per page, milliseconds on a virtual machine.
JSCValue* offered_array_buffer(JSCContext* context, const char* doc, gint64 id, guint64 size) {
  JSCValue* function = jsc_context_get_value(context, "__lqReusable");
  JSCValue* offered = nullptr;
  if (jsc_value_is_function(function)) {
    offered = jsc_value_function_call(function, G_TYPE_STRING, doc, G_TYPE_DOUBLE, static_cast<double>(id),
                                      G_TYPE_NONE);
  }
  g_object_unref(function);
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  gsize length = 0;
  if (offered != nullptr && jsc_value_is_array_buffer(offered) &&
      jsc_value_array_buffer_get_data(offered, &length) != nullptr && length == size) {
    return offered;
  }
  if (offered != nullptr) g_object_unref(offered);
  return nullptr;
}

// An ArrayBuffer of `size` bytes holding the file's first `size` bytes (the
// one the call offered, else a fresh one), or null with the reason.
JSCValue* copy_into_array_buffer(JSCContext* context, const char* doc, gint64 id, int fd, guint64 size,
                                 std::string& reason) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size < 0 || static_cast<guint64>(status.st_size) < size) {
    reason = "the memory file is shorter than the reply";
    return nullptr;
  }
  JSCValue* buffer = offered_array_buffer(context, doc, id, size);
  if (buffer == nullptr) {
    JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
    buffer = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
    g_object_unref(constructor);
  }
  gsize length = 0;
  void* data = jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  if (!jsc_value_is_array_buffer(buffer) || length != size || (size > 0 && data == nullptr)) {
    g_object_unref(buffer);
    reason = "no array buffer of that size";
    return nullptr;
  }
  if (!webview::read_memory_file(fd, data, size)) {
    g_object_unref(buffer);
    reason = "the memory file cannot be read";
    return nullptr;
  }
  return buffer;
}

// Parameters (sxst): document nonce, call id, envelope, byte count; the
// file is descriptor 0. Once the call is known it always settles: with the
// bytes, or rejected with why they could not be read.
void settle_bytes(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sxst)"))) return;
  const char* uri = webkit_web_page_get_uri(page);
  if (uri == nullptr || !on_origin(uri)) return;
  const char* doc = nullptr;
  gint64 id = 0;
  const char* envelope = nullptr;
  guint64 size = 0;
  g_variant_get(parameters, "(&sx&st)", &doc, &id, &envelope, &size);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const int fd = fds != nullptr && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  std::string reason = "no memory file came with it";
  JSCValue* buffer = fd >= 0 ? copy_into_array_buffer(context, doc, id, fd, size, reason) : nullptr;
  if (fd >= 0) close(fd);
  if (buffer != nullptr) {
    settle(context, doc, id, envelope, buffer);
    g_object_unref(buffer);
  } else {
    settle(context, doc, id, rejection(reason).c_str(), nullptr);
  }
  g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != "lq.settle-bytes") return FALSE;
  settle_bytes(page, message);
  // The bytes are copied out (or never will be): the view may write the file again.
  webkit_user_message_send_reply(message, webkit_user_message_new("lq.bytes-read", nullptr));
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
