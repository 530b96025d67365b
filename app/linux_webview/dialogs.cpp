// Dialogs: the page's open and save dialogs and the chooser of its file
// inputs, answered by the application's answerer or GTK's native file
// choosers; the page's alert and confirm as native message dialogs.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/linux_webview/app_core.h"
#include "app/linux_webview/args.h"
#include "app/linux_webview/file_dialog.h"
#include "app/linux_webview/main_thread.h"
#include "base/result.h"

namespace webview::detail {
namespace {

// Lives on the heap for one native dialog: holds the dialog's reference and the page's reply until
// on_response frees both.
struct PendingDialog {
  GtkFileChooserNative* dialog;
  FileDialogReply reply;
};

// Accept sends the selected filenames; any other response, cancel or closing the dialog, cancels
// the reply. It then drops the dialog reference and deletes the PendingDialog.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    std::vector<std::string> paths;
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths.emplace_back(static_cast<const char*>(it->data));
      // Each filename from gtk_file_chooser_get_filenames is owned by the caller: copied into
      // paths, then freed, and the list itself freed after.
      g_free(it->data);
    }
    g_slist_free(files);
    pending->reply.choose(std::move(paths));
  } else {
    pending->reply.cancel();
  }
  g_object_unref(pending->dialog);
  delete pending;
}

// GTK's native file chooser over `parent`: what the product's page gets.
void native_file_dialog(GtkWindow* parent, const FileDialogRequest& o, FileDialogReply reply) {
  const bool save = o.kind == FileDialogRequest::Kind::save;
  // Save wins over directory: folder selection is chosen only for a non-save dialog that asks for
  // a directory.
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = o.title.value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (o.default_path) {
    const std::string path = *o.default_path;
    // On save, a default with no slash is only a name to prefill; an existing directory becomes
    // the starting folder; any other save path is split into folder and name; an open path
    // preselects that file.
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
    // Each extension becomes a glob: "ply" gives "*.ply".
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // pending takes the reference from gtk_file_chooser_native_new; on_response releases it when the
  // dialog answers.
  auto* pending = new PendingDialog{dialog, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// WebKit's request is finished on the main thread, whichever thread answered.
void finish_file_chooser(WebKitFileChooserRequest* request, FileDialogAnswer answer) {
  // An empty list is treated like a cancel, so WebKit never receives an empty selection.
  if (answer && !answer->empty()) {
    std::vector<const gchar*> files;
    for (const auto& path : *answer) files.push_back(path.c_str());
    // WebKit takes a null-terminated array; the pointers stay valid because answer outlives the
    // call.
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, files.data());
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  // Releases the reference taken in on_run_file_chooser.
  g_object_unref(request);
}

}  // namespace

// Reads the `options` argument, empty by default; options that cannot be read answer with their
// error. For save, multiple and directory are forced off whatever the page passed.
void open_file_dialog(WebWindow& window, bool save, CommandCall call) {
  auto options = record_arg(call, "options", {}, read_file_dialog_options);
  if (!options) return call.responder.error_text(options.error().message);
  FileDialogRequest request = std::move(*options);
  request.window = window.label;
  if (save) {
    request.kind = FileDialogRequest::Kind::save;
    request.multiple = false;
    request.directory = false;
  }
  // Captured before request is moved so the reply shapes its result: multiple with {a,b} gives
  // ["a","b"], a single choice gives "a".
  const bool multiple = request.multiple;
  FileDialogReply reply([responder = std::move(call.responder), multiple](FileDialogAnswer answer) mutable {
    responder.json(file_dialog_result(answer, multiple));
  });
  // An installed answerer takes precedence over GTK's chooser.
  if (window.file_dialogs) return window.file_dialogs(std::move(request), std::move(reply));
  native_file_dialog(window.window, request, std::move(reply));
}

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  const WebWindow& window = *static_cast<const WebWindow*>(data);
  // Returning FALSE lets WebKit run its own chooser; TRUE below claims the request.
  if (!window.file_dialogs) return FALSE;  // WebKit's own GTK chooser
  FileDialogRequest asked{.kind = FileDialogRequest::Kind::file_input,
                          .multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE,
                          .window = window.label};
  if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
    for (; *types != nullptr; ++types) asked.mime_types.emplace_back(*types);
  }
  // Keeps the request alive across the asynchronous answer; finish_file_chooser drops this
  // reference.
  g_object_ref(request);
  FileDialogReply reply([request](FileDialogAnswer answer) mutable {
    // Finished inline when already on the main thread, else posted through run_on_main so WebKit
    // is touched only there.
    if (on_main_thread()) return finish_file_chooser(request, std::move(answer));
    run_on_main([request, answer = std::move(answer)]() mutable { finish_file_chooser(request, std::move(answer)); });
  });
  window.file_dialogs(std::move(asked), std::move(reply));
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompt and the other dialog types fall through to WebKit's handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;  // WebKit's own
  // The "%s" format keeps the page's message from being read as a printf format.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(window), GTK_DIALOG_MODAL, type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // gtk_dialog_run blocks in a nested loop until a button is pressed or the dialog closes; for
  // confirm, only OK counts as confirmed, so closing means not confirmed.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

}  // namespace webview::detail
