/*
 * Sets up the test-only hooks for the simulated application. add_ui_test_hooks makes one shared
 * UiRig and wraps the existing context adjustment so the earlier one runs first, then records the
 * window's title and installs a file-dialog answerer. test_dialog_answers appends answers to the
 * rig's queue, and each dialog the page opens takes the front one, or is cancelled when the queue
 * is empty. test_screenshot and test_click find the window by the recorded title over a fresh X
 * connection, so the title stays empty until the context has been adjusted.
 */
#include "tests/e2e/app/ui_test_hooks.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "tools/x11/x11_window.h"

namespace sim_app {
namespace {

// Main thread only: the queued answers and what the window is called.
struct UiRig {
  // Answers are used first in, first out: test_dialog_answers appends at the back and
  // answer_dialog pops from the front.
  std::deque<webview::FileDialogAnswer> answers;
  std::string window_title;
  std::optional<std::string> shot_dir;
};

// One queued answer: a path, a list of paths, or null for a cancel.
std::optional<webview::FileDialogAnswer> read_answer(const base::json::Value& value) {
  // A null becomes the same default-constructed answer that an unscripted dialog receives.
  if (value.is_null()) return webview::FileDialogAnswer{};
  // A lone string becomes a one-element list, so "a" and ["a"] give the same answer.
  if (value.is_string()) return webview::FileDialogAnswer{std::vector<std::string>{value.get<std::string>()}};
  // Numbers, objects and arrays holding any non-string entry are refused.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& path : value) {
    if (!path.is_string()) return std::nullopt;
    paths.push_back(path.get<std::string>());
  }
  return webview::FileDialogAnswer{std::move(paths)};
}

// One line per dialog on standard output, so a test sees what was asked:
// "[sim] dialog {kind, title, defaultPath, multiple, directory, filters,
// mimeTypes, answer, scripted}".
void print_dialog(const webview::FileDialogRequest& request, const webview::FileDialogAnswer& answer, bool scripted) {
  base::json::Ordered line;
  line["kind"] = webview::file_dialog_kind_name(request.kind);
  line["title"] = request.title ? base::json::Ordered(*request.title) : base::json::Ordered(nullptr);
  line["defaultPath"] = request.default_path ? base::json::Ordered(*request.default_path) : base::json::Ordered(nullptr);
  line["multiple"] = request.multiple;
  line["directory"] = request.directory;
  line["filters"] = base::json::Ordered::array();
  for (const auto& filter : request.filters) {
    line["filters"].push_back(base::json::Ordered{{"name", filter.name}, {"extensions", filter.extensions}});
  }
  line["mimeTypes"] = request.mime_types;
  line["answer"] = answer ? base::json::Ordered(*answer) : base::json::Ordered(nullptr);
  line["scripted"] = scripted;
  // The dump has no indentation, so each dialog prints on one line. Invalid UTF-8 in a title or
  // path is replaced instead of throwing.
  std::printf("[sim] dialog %s\n", line.dump(-1, ' ', false, base::json::Ordered::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

void answer_dialog(UiRig& rig, webview::FileDialogRequest request, webview::FileDialogReply reply) {
  // A dialog nobody scripted is cancelled, never left open: the run goes on
  // and the printed line says so.
  const bool scripted = !rig.answers.empty();
  webview::FileDialogAnswer answer;
  if (scripted) {
    answer = std::move(rig.answers.front());
    rig.answers.pop_front();
  }
  print_dialog(request, answer, scripted);
  reply.answer(std::move(answer));
}

// Letters, digits, '-', '_' and '.', not leading: a file name inside the
// screenshot directory and nowhere else.
bool plain_file_name(const std::string& name) {
  // A leading '.' rules out "." and "..", and '/' is never accepted. For example, "view-1.a"
  // passes, while "../x" and ".hidden" fail.
  if (name.empty() || name.front() == '.' || name.size() > 100) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::expected<Window, std::string> find_rig_window(const lq_x11::Connection& x, const std::string& title) {
  if (auto window = lq_x11::find_window(x.display(), title)) return *window;
  return std::unexpected("no window titled \"" + title + "\"");
}

void add_dialog_command(shell::RunAppExtras& extras, const std::shared_ptr<UiRig>& rig) {
  extras.commands.emplace_back("test_dialog_answers", [rig](webview::CommandCall call) {
    const auto list = call.args.find("answers");
    if (list == call.args.end() || !list->is_array()) {
      return call.responder.error_text("answers must be a list of paths, path lists or nulls");
    }
    // Every entry is parsed before any is queued, so one bad entry leaves the queue unchanged.
    std::vector<webview::FileDialogAnswer> read;
    for (const auto& value : *list) {
      auto answer = read_answer(value);
      if (!answer) return call.responder.error_text("answers must be a list of paths, path lists or nulls");
      read.push_back(std::move(*answer));
    }
    for (auto& answer : read) rig->answers.push_back(std::move(answer));
    // The reply gives the whole queue length, including answers still unconsumed from earlier
    // calls.
    call.responder.json(base::json::Value{{"queued", rig->answers.size()}});
  });
}

void add_window_commands(shell::RunAppExtras& extras, const std::shared_ptr<UiRig>& rig) {
  extras.commands.emplace_back("test_screenshot", [rig](webview::CommandCall call) {
    const auto name = call.args.find("name");
    if (name == call.args.end() || !name->is_string() || !plain_file_name(name->get<std::string>())) {
      return call.responder.error_text("name must be a plain file name");
    }
    if (!rig->shot_dir) return call.responder.error_text("started without --shot-dir");
    const std::string path = *rig->shot_dir + "/" + name->get<std::string>() + ".png";
    // Reading and encoding the window's pixels takes a while; the page and
    // its streams go on meanwhile. The pool lives as long as the process.
    static auto* shots = new base::ThreadPool("test-shots", 0, 1);
    // The title and path are copied and the responder is moved in, so the reply is sent from the
    // pool's thread after the command handler has returned.
    const bool taken = shots->post([title = rig->window_title, path, responder = std::move(call.responder)]() mutable {
      auto x = lq_x11::Connection::open();
      // Each stage passes the previous stage's error along, so a failed connection, a missing
      // window or a failed save each ends up in the single "no screenshot: " reply.
      auto window = x ? find_rig_window(*x, title) : std::unexpected(x.error());
      auto saved = window ? lq_x11::save_png(x->display(), *window, path) : std::unexpected(window.error());
      if (!saved) return responder.error_text("no screenshot: " + saved.error());
      responder.json(base::json::Value{{"path", path}});
    });
    (void)taken;  // a refused job drops its responder, which answers an error itself
  });
  extras.commands.emplace_back("test_click", [rig](webview::CommandCall call) {
    const auto x_arg = call.args.find("x");
    const auto y_arg = call.args.find("y");
    if (x_arg == call.args.end() || y_arg == call.args.end() || !x_arg->is_number() || !y_arg->is_number()) {
      return call.responder.error_text("x and y must be numbers");
    }
    // Unlike the screenshot, the click runs on the command's own thread and answers before
    // returning.
    auto x = lq_x11::Connection::open();
    auto window = x ? find_rig_window(*x, rig->window_title) : std::unexpected(x.error());
    // The coordinates are truncated toward zero, so x 10.7 clicks at 10.
    auto clicked = window ? lq_x11::click(x->display(), *window, static_cast<int>(x_arg->get<double>()),
                                          static_cast<int>(y_arg->get<double>()))
                          : std::unexpected(window.error());
    if (!clicked) return call.responder.error_text("no click: " + clicked.error());
    call.responder.json(base::json::Value(nullptr));
  });
}

}  // namespace

void add_ui_test_hooks(shell::RunAppExtras& extras, std::optional<std::string> shot_dir) {
  auto rig = std::make_shared<UiRig>();
  rig->shot_dir = std::move(shot_dir);
  // The earlier adjustment runs first, so options such as console output and user scripts still
  // apply before the title is read.
  extras.adjust_context = [rig, before = std::move(extras.adjust_context)](webview::AppConfig& config) {
    if (before) before(config);
    rig->window_title = config.window.title;
    // This replaces any file_dialogs handler set by the earlier adjustment, so every dialog goes
    // through the queue.
    config.file_dialogs = [rig](webview::FileDialogRequest request, webview::FileDialogReply reply) {
      answer_dialog(*rig, std::move(request), std::move(reply));
    };
  };
  add_dialog_command(extras, rig);
  add_window_commands(extras, rig);
}

}  // namespace sim_app
