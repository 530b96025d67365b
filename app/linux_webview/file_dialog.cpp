/*
 * Implements the exactly-once file dialog reply, reads dialog.open and dialog.save options from
 * JSON, and shapes the answer the page receives. A FileDialogReply holds its finish closure until
 * one answer takes it. A move leaves the source empty, so only the last holder can answer, or
 * cancel on destruction.
 */
#include "app/linux_webview/file_dialog.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/result.h"

namespace webview {

FileDialogReply::FileDialogReply(std::move_only_function<void(FileDialogAnswer)> finish)
    : finish_(std::move(finish)) {}

// exchange empties the source, so its destructor does not cancel.
FileDialogReply::FileDialogReply(FileDialogReply&& other) noexcept : finish_(std::exchange(other.finish_, nullptr)) {}

FileDialogReply& FileDialogReply::operator=(FileDialogReply&& other) noexcept {
  if (this != &other) {
    // Assigning over a still-unanswered reply cancels it first, so its page call is not left
    // waiting.
    if (finish_) cancel();
    finish_ = std::exchange(other.finish_, nullptr);
  }
  return *this;
}

FileDialogReply::~FileDialogReply() {
  if (finish_) cancel();
}

void FileDialogReply::choose(std::vector<std::string> paths) { answer(std::move(paths)); }

void FileDialogReply::cancel() { answer(std::nullopt); }

void FileDialogReply::answer(FileDialogAnswer answer) {
  if (!finish_) {
    std::fprintf(stderr, "webview: a file dialog answered twice\n");
    std::abort();
  }
  // finish_ is cleared before the call, so a reentrant answer from inside finish aborts instead of
  // running the closure twice.
  auto finish = std::exchange(finish_, nullptr);
  finish(std::move(answer));
}

std::expected<FileDialogRequest, base::json::Error> read_file_dialog_options(const base::json::Value& o) {
  FileDialogRequest out;
  out.multiple = TRY(base::json::optional_bool_field(o, "multiple")).value_or(false);
  out.directory = TRY(base::json::optional_bool_field(o, "directory")).value_or(false);
  out.title = TRY(base::json::optional_string_field(o, "title"));
  out.default_path = TRY(base::json::optional_string_field(o, "defaultPath"));
  // filters is optional; each entry needs a string name and an extensions field, but an extensions
  // value that is not an array is ignored, leaving the list empty.
  if (const base::json::Value* filters = TRY(base::json::optional_field(o, "filters"))) {
    if (!filters->is_array()) {
      return std::unexpected(
          base::json::Error{fmt::format("invalid type: {}, expected a sequence", base::json::describe(*filters))});
    }
    for (const auto& f : *filters) {
      FileFilter filter{.name = TRY(base::json::string_field(f, "name")), .extensions = {}};
      const base::json::Value* extensions = TRY(base::json::field(f, "extensions"));
      if (extensions->is_array()) {
        for (const auto& e : *extensions) filter.extensions.push_back(TRY(base::json::as_string(e)));
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

base::json::Value file_dialog_result(const FileDialogAnswer& answer, bool multiple) {
  if (!answer) return nullptr;
  if (multiple) {
    base::json::Value paths = base::json::Value::array();
    for (const auto& path : *answer) paths.push_back(path);
    return paths;
  }
  // A single choice with an empty list resolves to null.
  if (answer->empty()) return nullptr;
  return answer->front();
}

const char* file_dialog_kind_name(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::open:
      return "open";
    case FileDialogRequest::Kind::save:
      return "save";
    case FileDialogRequest::Kind::file_input:
      return "file-input";
  }
  return "?";
}

}  // namespace webview
