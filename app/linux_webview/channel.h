#pragma once
// A progress channel: an object the page passes as a command argument.
// Messages sent on it reach the page's callback in order, and before the
// reply of any call answered after them (they share the page link's queue).
// Copyable and usable from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "app/linux_webview/page_link.h"
#include "base/json.h"

namespace webview {

class Channel {
 public:
  Channel(std::shared_ptr<PageLink> page, std::uint64_t id) : page_(std::move(page)), id_(id) {}

  std::uint64_t id() const { return id_; }
  void send(const base::json::Value& message);
  void send(const base::json::Ordered& message);
  void send_json(std::string compact_json);

 private:
  std::shared_ptr<PageLink> page_;
  std::uint64_t id_ = 0;
};

}  // namespace webview
