#pragma once
// The way back to the page of one web view, usable from any thread. Replies
// to calls and channel messages travel the same first-in first-out road to
// the main thread, so a channel message sent before a reply reaches the page
// before it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/linux_webview/main_queue.h"

namespace webview {

// One delivery to the page: a settled call or a channel message. Both carry
// JSON text that the page parses; nothing is ever pasted into script text.
struct SettleCall {
  std::uint64_t call_id = 0;
  std::string envelope;  // {"ok":true,"value":…} / {"ok":true,"bytes":true} / {"ok":false,"error":…}
  // The bytes of a byte reply in base64, beside the envelope so the page
  // decodes them without parsing them as JSON first.
  std::string base64;
};
struct ChannelMessage {
  std::uint64_t channel_id = 0;
  std::string message;  // JSON text
};
using PageEvent = std::variant<SettleCall, ChannelMessage>;

class PageLink {
 public:
  virtual ~PageLink() = default;
  // Thread-safe; events arrive in the order they were sent.
  virtual void send(PageEvent event) = 0;
};

// Queues every event on the main queue; `deliver` runs on the main thread,
// once per event, in order. Events sent after `close` are dropped (the web
// view is gone).
class QueuedPageLink final : public PageLink, public std::enable_shared_from_this<QueuedPageLink> {
 public:
  using Deliver = std::function<void(PageEvent&&)>;
  QueuedPageLink(MainQueue& queue, Deliver deliver);
  void send(PageEvent event) override;
  // Main thread only.
  void close();

 private:
  MainQueue& queue_;
  Deliver deliver_;  // reset by close(), main thread only
};

}  // namespace webview
