/*
 * Carries one call's answer back to its page. Every answering method funnels into reply, which
 * clears page_ first so a Responder settles only once. The destructor and move assignment answer a
 * still-unanswered call with an error. Byte replies go by shared memory file when the link allows
 * it, otherwise as base64.
 */
#include "app/linux_webview/responder.h"

#include <fmt/format.h>

#include <utility>

#include "base/result.h"

namespace webview {

Responder::Responder(std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command)
    : page_(std::move(page)), call_id_(call_id), command_(std::move(command)) {}

Responder::Responder(Responder&& other) noexcept
    : page_(std::move(other.page_)), call_id_(other.call_id_), command_(std::move(other.command_)) {
  // Emptying the source keeps its destructor from sending a second, error answer for this call.
  other.page_ = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call this object still holds is settled with the dropped-reply error before it takes
    // over the other's call.
    answer_dropped();
    page_ = std::move(other.page_);
    other.page_ = nullptr;
    call_id_ = other.call_id_;
    command_ = std::move(other.command_);
  }
  return *this;
}

Responder::~Responder() { answer_dropped(); }

void Responder::answer_dropped() {
  if (page_) error_text(fmt::format("command `{}` ended without a reply", command_));
}

void Responder::reply(Reply reply) {
  LQ_INVARIANT(page_ != nullptr);
  auto page = std::exchange(page_, nullptr);
  std::string base64;
  std::shared_ptr<const SharedBytes> shared;
  if (const auto* bytes = std::get_if<BytesReply>(&reply)) {
    // Empty byte replies never use a memory file. When share returns null, the bytes fall back to
    // base64, and an empty reply's base64 is the empty string.
    if (page->shares_memory() && !bytes->bytes.empty()) shared = reply_file_pool()->share(bytes->bytes);
    if (!shared) base64 = base64_encode(bytes->bytes.data(), bytes->bytes.size());
  }
  page->send(SettleCall{call_id_, reply_envelope(reply), std::move(base64), std::move(shared)});
}

void Responder::json(const base::json::Value& value) { reply(JsonReply{base::json::dump_compact(value)}); }
void Responder::json(const base::json::Ordered& value) { reply(JsonReply{base::json::dump_compact(value)}); }
void Responder::json_text(std::string compact_json) { reply(JsonReply{std::move(compact_json)}); }
void Responder::bytes(std::vector<std::uint8_t> bytes) { reply(BytesReply{std::move(bytes)}); }
void Responder::error_text(std::string_view text) { reply(ErrorReply{json_string(text)}); }
void Responder::error_object(const base::json::Value& value) { reply(ErrorReply{base::json::dump_compact(value)}); }
void Responder::error_object(const base::json::Ordered& value) {
  reply(ErrorReply{base::json::dump_compact(value)});
}

}  // namespace webview
