/*
 * Fake remote services for deployer tests that answer from per-key queues and record every call.
 * AnswerBook keeps, for each key, a queue of outputs taken in order, with the last one repeating,
 * and gives a default CommandOutput for a key with no script. ScriptedShell keys it by exact
 * command text and also logs the background flag, and ScriptedCopy keys it by remote path.
 * ScriptedLister steps through whole listings the same way.
 */
#pragma once
// Scripted board services for the deployer's logic: the shell answers by
// exact command text (in turn, the last answer repeats; unscripted commands
// succeed silently), copies by remote path; every call is recorded.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/station/deploy/deploy_transport.h"

namespace station::deploy::testing_support {

// Key must be ordered by < for the map and comparable by == for count.
template <typename Key>
class AnswerBook {
 public:
  void answer(Key key, CommandOutput out) {
    std::lock_guard lock(mutex_);
    script_[std::move(key)].push_back(std::move(out));
  }
  // Drops earlier answers for the key.
  void replace(Key key, CommandOutput out) {
    std::lock_guard lock(mutex_);
    // The key is still needed after clearing, so it is moved only into the second lookup.
    script_[key].clear();
    script_[std::move(key)].push_back(std::move(out));
  }
  // Const yet changing the queue and call log through mutable members, so const service overrides
  // can use it; answers A, B give A, then B, then B on every later call, since the front is never
  // popped once it is alone.
  CommandOutput take(const Key& key) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(key);
    auto it = script_.find(key);
    if (it == script_.end() || it->second.empty()) return {};
    CommandOutput out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  }
  std::vector<Key> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // calls() copies the log under the lock, and the scan then runs on that copy without it.
  std::size_t count(const Key& key) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += call == key ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<Key, std::deque<CommandOutput>> script_;
  mutable std::vector<Key> calls_;
};

class ScriptedShell final : public RemoteShell {
 public:
  AnswerBook<std::string> book;
  // Guarded by the shell's own mutex, separate from the one inside book.
  mutable std::vector<std::pair<std::string, bool>> backgrounds;  // command, background
  CommandOutput run(std::string_view, std::string_view command, double, bool background) const override {
    {
      std::lock_guard lock(mutex_);
      backgrounds.emplace_back(std::string(command), background);
    }
    return book.take(std::string(command));
  }

 private:
  mutable std::mutex mutex_;
};

class ScriptedCopy final : public RemoteCopy {
 public:
  AnswerBook<std::string> book;  // keyed by remote path
  CommandOutput copy(std::string_view, std::string_view, std::string_view remote, double) const override {
    return book.take(std::string(remote));
  }
};

class ScriptedLister final : public VideoNodeLister {
 public:
  std::deque<std::vector<std::string>> answers;  // the last repeats
  mutable std::size_t listings = 0;
  std::vector<std::string> list() const override {
    std::lock_guard lock(mutex_);
    // listings counts every call and the index stops at the last answer, so answers {x, y} give x,
    // y, y, ...; with no answers each call gives an empty list.
    const auto index = std::min(listings++, answers.empty() ? 0 : answers.size() - 1);
    return answers.empty() ? std::vector<std::string>{} : answers[index];
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace station::deploy::testing_support
