#pragma once
// One call of the page, as the dispatcher sees it: the command name, the
// argument object, where the shared state is, and the one answer. The window
// layer builds an Invocation from its own call record; tests build one by
// hand. Nothing here knows about GTK.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/command_error.h"
#include "base/json.h"

namespace station {
class StationRuntime;
class CameraLink;
}  // namespace station

namespace shell {

struct NativeState;
using station::CameraLink;
using station::StationRuntime;

// The four reply kinds travel as three: a JSON value, raw bytes, or a
// rejection carrying JSON (a CommandError object or a bare string).
struct JsonReply {
  std::string json;  // compact
};
struct BytesReply {
  std::vector<std::uint8_t> bytes;
};
struct RejectReply {
  std::string json;  // compact JSON object or string
};
using CommandReply = std::variant<JsonReply, BytesReply, RejectReply>;

// The application's managed values, looked up by type. Null when the value
// was never registered.
class StateLookup {
 public:
  virtual ~StateLookup() = default;
  virtual std::shared_ptr<NativeState> native_state() const = 0;
  virtual std::shared_ptr<StationRuntime> station_runtime() const = 0;
  virtual std::shared_ptr<CameraLink> camera_link() const = 0;
};

// Where upload progress goes; usable from any thread.
using ProgressSink = std::function<void(const base::json::Ordered& message)>;
// Turns the value the page passed for a channel into a sink, or says why it
// is not a channel.
using ChannelReader = std::function<std::expected<ProgressSink, std::string>(const base::json::Value& value)>;

struct Invocation {
  std::string command;
  // None when the page sent raw bytes instead of a JSON argument object.
  std::optional<base::json::Value> args = base::json::Value::object();
  std::shared_ptr<const StateLookup> states;
  ChannelReader read_channel;
  // Called exactly once, from any thread.
  std::move_only_function<void(CommandReply)> respond;
};

// Answers the invocation; a second answer is a bug and aborts.
void answer(Invocation& call, CommandReply reply);
void answer_json(Invocation& call, const base::json::Ordered& value);
void answer_bytes(Invocation& call, std::vector<std::uint8_t> bytes);
void reject_with(Invocation& call, const CommandError& error);
void reject_with_text(Invocation& call, std::string_view text);

}  // namespace shell
