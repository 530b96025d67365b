#pragma once
// The way back to the page of one web view, usable from any thread. Replies
// to calls and channel messages travel the same first-in first-out road to
// the main thread, so a channel message sent before a reply reaches the page
// before it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/linux_webview/main_queue.h"
#include "app/linux_webview/reply_file_pool.h"

namespace webview {

// One delivery to the page: a settled call or a channel message. Both carry
// JSON text that the page parses; nothing is ever pasted into script text.
struct SettleCall {
  std::uint64_t call_id = 0;
  std::string envelope;  // {"ok":true,"value":…} / {"ok":true,"bytes":true} / {"ok":false,"error":…}
  // The bytes of a byte reply in base64, beside the envelope so the page
  // decodes them without parsing them as JSON first.
  std::string base64;
  // Or, where the page accepts shared memory, the bytes themselves in a
  // memory file handed to the web process by descriptor: one copy in, one
  // copy out, nothing re-encoded.
  std::shared_ptr<const SharedBytes> shared;
  std::string document;  // the nonce of the document that made the call
};
struct ChannelMessage {
  std::uint64_t channel_id = 0;
  std::string message;   // JSON text
  std::string document;  // the nonce of the document that made the channel
};
using PageEvent = std::variant<SettleCall, ChannelMessage>;

class PageLink {
 public:
  virtual ~PageLink() = default;
  // Thread-safe; events arrive in the order they were sent.
  virtual void send(PageEvent event) = 0;
  // Thread-safe; true when byte replies may travel as SharedBytes.
  virtual bool shares_memory() const { return false; }
};

// Queues every event on the main queue; `deliver` runs on the main thread,
// once per event, in order. Events sent after `close` are dropped (the web
// view is gone).
class QueuedPageLink final : public PageLink, public std::enable_shared_from_this<QueuedPageLink> {
 public:
  using Deliver = std::function<void(PageEvent&&)>;
  QueuedPageLink(MainQueue& queue, Deliver deliver);
  void send(PageEvent event) override;
  bool shares_memory() const override { return shares_memory_.load(); }
  // Set when the page side announced that it reads shared memory; cleared
  // when its process goes.
  void set_shares_memory(bool on) { shares_memory_ = on; }
  // Main thread only.
  void close();

 private:
  MainQueue& queue_;
  Deliver deliver_;  // reset by close(), main thread only
  std::atomic<bool> shares_memory_{false};
};

// The road back to one document of a view. Call and channel numbers start
// again at 1 in every document (a reload, a new web process), so every event
// carries the document's nonce and the page drops what an earlier document
// asked for: an answer in flight across a reload never settles a newer call.
class DocumentLink final : public PageLink {
 public:
  DocumentLink(std::shared_ptr<PageLink> view, std::string document)
      : view_(std::move(view)), document_(std::move(document)) {}
  void send(PageEvent event) override;
  bool shares_memory() const override { return view_->shares_memory(); }

 private:
  std::shared_ptr<PageLink> view_;
  const std::string document_;
};

}  // namespace webview
