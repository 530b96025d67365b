/*
 * Serializes a message to compact JSON, escapes its line separators and queues it on the page link
 * under this channel's id.
 */
#include "app/linux_webview/channel.h"

#include "app/linux_webview/reply.h"

namespace webview {

void Channel::send(const base::json::Value& message) { send_json(base::json::dump_compact(message)); }
void Channel::send(const base::json::Ordered& message) { send_json(base::json::dump_compact(message)); }

void Channel::send_json(std::string compact_json) {
  escape_line_separators(compact_json);
  page_->send(ChannelMessage{id_, std::move(compact_json)});
}

}  // namespace webview
