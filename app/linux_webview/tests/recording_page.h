#pragma once
// A PageLink that records what reached the page, for tests without a display.

#include <mutex>
#include <vector>

#include "app/linux_webview/page_link.h"

namespace webview::testing {

class RecordingPage final : public PageLink {
 public:
  explicit RecordingPage(bool shares_memory = false) : shares_memory_(shares_memory) {}
  bool shares_memory() const override { return shares_memory_; }
  void send(PageEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The envelope of the only settled call.
  std::string only_envelope() const {
    auto all = events();
    if (all.size() != 1 || !std::holds_alternative<SettleCall>(all[0])) return "<not exactly one reply>";
    return std::get<SettleCall>(all[0]).envelope;
  }

 private:
  const bool shares_memory_;
  mutable std::mutex mutex_;
  std::vector<PageEvent> events_;
};

}  // namespace webview::testing
