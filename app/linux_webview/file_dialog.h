#pragma once
// The file dialogs the page opens (`dialog.open`, `dialog.save` and the
// chooser of an `<input type=file>`) go through one answerer. The product
// leaves it unset and gets GTK's native dialogs; a test program answers with
// scripted paths, since a modal dialog under a bare X server would wait for
// a user who never comes.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace webview {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "ply"
};

struct FileDialogRequest {
  enum class Kind {
    open,        // dialog.open
    save,        // dialog.save
    file_input,  // an <input type=file> of the page
  };
  Kind kind = Kind::open;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::vector<std::string> mime_types;  // what a file input accepts
  std::string window;                   // the label of the asking window
};

// The chosen paths; none when the dialog was cancelled.
using FileDialogAnswer = std::optional<std::vector<std::string>>;

// The one answer of a file dialog. It may be moved to any thread and answers
// exactly once; one destroyed unanswered cancels, so the page never waits
// forever. Answering twice is a bug and aborts.
class FileDialogReply {
 public:
  explicit FileDialogReply(std::move_only_function<void(FileDialogAnswer)> finish);
  FileDialogReply(FileDialogReply&& other) noexcept;
  FileDialogReply& operator=(FileDialogReply&& other) noexcept;
  FileDialogReply(const FileDialogReply&) = delete;
  FileDialogReply& operator=(const FileDialogReply&) = delete;
  ~FileDialogReply();

  void choose(std::vector<std::string> paths);
  void cancel();
  void answer(FileDialogAnswer answer);

 private:
  std::move_only_function<void(FileDialogAnswer)> finish_;
};

// Called on the main thread for every file dialog the page opens.
using FileDialogAnswerer = std::function<void(FileDialogRequest request, FileDialogReply reply)>;

// The options of dialog.open / dialog.save: {multiple, directory, title,
// defaultPath, filters: [{name, extensions}]}.
std::expected<FileDialogRequest, base::json::Error> read_file_dialog_options(const base::json::Value& options);

// What dialog.open / dialog.save resolve with: null when cancelled, the list
// of paths for a multiple choice, else the first path (null when none).
base::json::Value file_dialog_result(const FileDialogAnswer& answer, bool multiple);

const char* file_dialog_kind_name(FileDialogRequest::Kind kind);

}  // namespace webview
