/*
 * Implements the argument readers that need more than base/command_args: channels, request
 * records, and the message for missing state. Each reads the raw value through the call's argument
 * source and reports failures with arg_error, which names the command and the key.
 */
#include "app/linux_webview/args.h"

#include <fmt/format.h>

namespace webview {
namespace {

using base::json::Value;

std::expected<const Value*, ArgError> present(const CommandCall& call, std::string_view key) {
  return base::args::lookup(arg_source(call), key, false);
}

}  // namespace

std::string state_missing_reason(const std::type_info& type) {
  // type_info::name() is implementation-defined, so the message may show a mangled name.
  return fmt::format("state not managed for the field `{}`", type.name());
}

std::expected<Channel, ArgError> channel_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  const Value& v = **value;
  // Only an object with exactly one key, "__lqChannel", counts. So {"__lqChannel": 7} becomes
  // channel 7 on the call's page, while the same object with any extra key is refused as not a
  // channel.
  const auto it = v.is_object() && v.size() == 1 ? v.find("__lqChannel") : v.end();
  if (it == v.end()) {
    return std::unexpected(
        arg_error(call.command, key, fmt::format("invalid type: {}, expected a channel", base::json::describe(v))));
  }
  auto id = base::json::as_u64(*it);
  if (!id) return std::unexpected(arg_error(call.command, key, id.error().message));
  // A channel without a page would have nowhere to send, so it is refused.
  if (!call.page) return std::unexpected(arg_error(call.command, key, "the call has no page to send to"));
  return Channel(call.page, *id);
}

std::expected<Value, ArgError> record_object_arg(const CommandCall& call, std::string_view key,
                                                 std::initializer_list<std::string_view> fields) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  const Value& v = **value;
  if (v.is_object()) return v;
  // The array form maps by position. With fields {"a","b"}, [1,2] becomes {"a":1,"b":2}, and [1]
  // fails with "invalid length 1, expected 2 elements".
  if (v.is_array()) {
    if (v.size() != fields.size()) {
      return std::unexpected(arg_error(
          call.command, key, fmt::format("invalid length {}, expected {} elements", v.size(), fields.size())));
    }
    Value object = Value::object();
    std::size_t i = 0;
    for (std::string_view field : fields) object[std::string(field)] = v[i++];
    return object;
  }
  return std::unexpected(
      arg_error(call.command, key, fmt::format("invalid type: {}, expected a map", base::json::describe(v))));
}

}  // namespace webview
