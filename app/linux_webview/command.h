#pragma once
// Named commands. The page invokes a name with one JSON object of arguments;
// the handler runs on the main thread and answers through the call's
// Responder, now or later, from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/linux_webview/page_link.h"
#include "app/linux_webview/responder.h"
#include "app/linux_webview/state_registry.h"
#include "base/json.h"

namespace webview {

struct CommandCall {
  std::string command;
  base::json::Value args;  // what the page passed; an empty object when it passed nothing
  Responder responder;
  std::shared_ptr<PageLink> page;        // for progress channels (see args.h)
  std::shared_ptr<StateRegistry> state;  // the application's managed state
};

using CommandHandler = std::function<void(CommandCall call)>;

// A call as the page sent it, after the sender was checked.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  base::json::Value args;
  std::string document;    // the sending document's nonce, echoed in every answer
  std::string args_error;  // not empty: the arguments could not be read
};

class CommandTable {
 public:
  // A name registered twice is a bug and aborts.
  void add(std::string name, CommandHandler handler);
  bool contains(const std::string& name) const { return handlers_.contains(name); }

  // Restricts which registered names the page may call. Without it, every
  // registered name may be called.
  void allow_only(std::set<std::string> names) { allowed_ = std::move(names); }
  bool allowed(const std::string& name) const { return !allowed_ || allowed_->contains(name); }

  // Runs the handler, or answers the refusal: "invalid args for command
  // `{name}`: {reason}" (arguments that could not be read), "unknown command
  // `{name}`" or "command `{name}` is not allowed".
  void dispatch(PageCall call, const std::shared_ptr<PageLink>& page,
                const std::shared_ptr<StateRegistry>& state) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  std::optional<std::set<std::string>> allowed_;
};

}  // namespace webview
