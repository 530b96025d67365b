#pragma once
// Services that answer from a script and record what was asked: argv →
// outputs (in turn; the last one repeats), path → text. No process runs.

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/station/deploy/deploy_transport.h"

namespace station::deploy::testing_support {

class ScriptedLocal final : public LocalCommand {
 public:
  void answer(std::vector<std::string> args, CommandOutput out) { script_[std::move(args)].push_back(std::move(out)); }
  CommandOutput run(const std::vector<std::string>& args, double timeout) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
    timeouts_.push_back(timeout);
    auto it = script_.find(args);
    // Unlike AnswerBook, an unscripted argv fails with status 99 and the text "unscripted", so a
    // test sees commands it did not expect.
    if (it == script_.end() || it->second.empty()) return {"", "unscripted", 99};
    CommandOutput out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches on the program and, when second is non-empty, on the first argument too; an empty
  // second accepts any arguments.
  bool ran_program(const std::string& first, const std::string& second = {}) const {
    for (const auto& call : calls()) {
      if (!call.empty() && call[0] == first && (second.empty() || (call.size() > 1 && call[1] == second))) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::vector<std::string>, std::deque<CommandOutput>> script_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable std::vector<double> timeouts_;
};

class ScriptedFiles final : public TextFileReader {
 public:
  std::map<std::string, std::string> files;
  std::expected<std::string, base::OsError> read(const std::string& path) const override {
    const auto it = files.find(path);
    // The error imitates a missing file: ENOENT with "open " plus the path.
    if (it == files.end()) return std::unexpected(base::OsError{ENOENT, "open " + path});
    return it->second;
  }
};

}  // namespace station::deploy::testing_support
