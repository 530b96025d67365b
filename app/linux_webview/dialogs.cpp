// Native dialogs: open and save file choosers for the page, and the page's
// alert and confirm as native message dialogs.
#include <fmt/format.h>

#include <string>

#include "app/linux_webview/app_core.h"
#include "app/linux_webview/args.h"
#include "base/result.h"

namespace webview::detail {
namespace {

struct DialogRequest {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

std::expected<DialogRequest, base::json::Error> read_dialog_options(const base::json::Value& o) {
  DialogRequest out;
  out.multiple = TRY(base::json::optional_bool_field(o, "multiple")).value_or(false);
  out.directory = TRY(base::json::optional_bool_field(o, "directory")).value_or(false);
  out.title = TRY(base::json::optional_string_field(o, "title"));
  out.default_path = TRY(base::json::optional_string_field(o, "defaultPath"));
  if (const base::json::Value* filters = TRY(base::json::optional_field(o, "filters"))) {
    if (!filters->is_array()) {
      return std::unexpected(
          base::json::Error{fmt::format("invalid type: {}, expected a sequence", base::json::describe(*filters))});
    }
    for (const auto& f : *filters) {
      std::string name = TRY(base::json::string_field(f, "name"));
      const base::json::Value* exts = TRY(base::json::field(f, "extensions"));
      std::vector<std::string> patterns;
      if (exts->is_array()) {
        for (const auto& e : *exts) patterns.push_back(TRY(base::json::as_string(e)));
      }
      out.filters.emplace_back(std::move(name), std::move(patterns));
    }
  }
  return out;
}

struct PendingDialog {
  GtkFileChooserNative* dialog;
  CommandCall call;
  bool multiple;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  base::json::Value result;  // null when cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    base::json::Value paths = base::json::Value::array();
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths.push_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (pending->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths[0];
    }
  }
  pending->call.responder.json(result);
  g_object_unref(pending->dialog);
  delete pending;
}

}  // namespace

void open_file_dialog(GtkWindow* parent, bool save, CommandCall call) {
  auto options = record_arg(call, "options", {}, read_dialog_options);
  if (!options) return call.responder.error_text(options.error().message);
  const DialogRequest& o = *options;
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = o.title.value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, (!save && o.multiple) ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (o.default_path) {
    const std::string path = *o.default_path;
    if (save && path.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, path.c_str());
    } else if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  for (const auto& [name, extensions] : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* pending = new PendingDialog{dialog, std::move(call), !save && o.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;  // WebKit's own
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(window), GTK_DIALOG_MODAL, type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

}  // namespace webview::detail
