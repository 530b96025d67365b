#pragma once
// The one answer of a page call. A Responder may be moved to any thread and
// answers exactly once; one that is destroyed unanswered answers the error
// "command `{name}` ended without a reply" by itself, so the page never
// waits forever.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/linux_webview/page_link.h"
#include "app/linux_webview/reply.h"
#include "base/json.h"

namespace webview {

class Responder {
 public:
  Responder(std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  const std::string& command() const { return command_; }
  std::uint64_t call_id() const { return call_id_; }
  // False once answered (or moved from).
  bool pending() const { return page_ != nullptr; }

  // Each of these answers the call; answering twice is a bug and aborts.
  void json(const base::json::Value& value);
  void json(const base::json::Ordered& value);
  void json_text(std::string compact_json);  // already-serialised JSON
  void bytes(std::vector<std::uint8_t> bytes);
  void error_text(std::string_view text);             // rejects with a JSON string
  void error_object(const base::json::Value& value);  // rejects with a JSON object
  void error_object(const base::json::Ordered& value);
  void reply(Reply reply);

 private:
  void answer_dropped();

  std::shared_ptr<PageLink> page_;
  std::uint64_t call_id_ = 0;
  std::string command_;
};

}  // namespace webview
