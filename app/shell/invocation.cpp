/*
 * Every answer helper funnels into answer, which takes respond out of the call before invoking it,
 * so each Invocation is answered once. JSON values are sent compact, and rejections carry either a
 * CommandError object or a bare JSON string.
 */
#include "app/shell/invocation.h"

#include "base/result.h"

namespace shell {

void answer(Invocation& call, CommandReply reply) {
  LQ_INVARIANT(call.respond != nullptr);
  auto respond = std::exchange(call.respond, nullptr);
  respond(std::move(reply));
}

void answer_json(Invocation& call, const base::json::Ordered& value) {
  answer(call, JsonReply{base::json::dump_compact(value)});
}

void answer_bytes(Invocation& call, std::vector<std::uint8_t> bytes) { answer(call, BytesReply{std::move(bytes)}); }

void reject_with(Invocation& call, const CommandError& error) { answer(call, RejectReply{error.to_json()}); }

void reject_with_text(Invocation& call, std::string_view text) {
  answer(call, RejectReply{base::json::dump_compact(base::json::Value(std::string(text)))});
}

}  // namespace shell
