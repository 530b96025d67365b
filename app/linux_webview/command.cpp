/*
 * Registers handlers under unique names and routes each page call to one. Checks run in order:
 * unreadable arguments, then an unknown name, then a disallowed one. So an unregistered name
 * reports unknown even under allow_only.
 */
#include "app/linux_webview/command.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "base/result.h"

namespace webview {

void CommandTable::add(std::string name, CommandHandler handler) {
  LQ_INVARIANT(handler != nullptr);
  const bool inserted = handlers_.try_emplace(std::move(name), std::move(handler)).second;
  LQ_INVARIANT(inserted);
}

void CommandTable::dispatch(PageCall call, const std::shared_ptr<PageLink>& page,
                            const std::shared_ptr<StateRegistry>& state) const {
  // Built before any check so every refusal answers through it, carrying the call's id and
  // command.
  Responder responder(page, call.id, call.command);
  if (!call.args_error.empty()) {
    responder.error_text(fmt::format("invalid args for command `{}`: {}", call.command, call.args_error));
    return;
  }
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) {
    responder.error_text(fmt::format("unknown command `{}`", call.command));
    return;
  }
  if (!allowed(call.command)) {
    responder.error_text(fmt::format("command `{}` is not allowed", call.command));
    return;
  }
  // A null args, meaning nothing was passed, becomes an empty object, the form CommandCall
  // promises handlers.
  if (call.args.is_null()) call.args = base::json::Value::object();
  try {
    it->second(CommandCall{call.command, std::move(call.args), std::move(responder), page, state});
  } catch (const std::exception& e) {
    // Handlers do not throw; should one, its Responder has already answered
    // "ended without a reply" while unwinding.
    std::fprintf(stderr, "[webview] command `%s` threw: %s\n", call.command.c_str(), e.what());
  }
}

}  // namespace webview
