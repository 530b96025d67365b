#include "app/linux_webview/responder.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/result.h"

namespace webview {
namespace {

// A memory file holding `bytes`, or null when one cannot be made (the
// caller then sends base64).
std::shared_ptr<const SharedBytes> share(const std::vector<std::uint8_t>& bytes) {
  base::UniqueFd fd(memfd_create("lq-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return nullptr;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    written += static_cast<std::size_t>(n);
  }
  // The reader maps it; sealed, the file cannot shrink under the mapping.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
  return std::make_shared<const SharedBytes>(SharedBytes{std::move(fd), bytes.size()});
}

}  // namespace

Responder::Responder(std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command)
    : page_(std::move(page)), call_id_(call_id), command_(std::move(command)) {}

Responder::Responder(Responder&& other) noexcept
    : page_(std::move(other.page_)), call_id_(other.call_id_), command_(std::move(other.command_)) {
  other.page_ = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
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
    if (page->shares_memory() && !bytes->bytes.empty()) shared = share(bytes->bytes);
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
