#include "app/linux_webview/args.h"

#include <fmt/format.h>

namespace webview {
namespace {

using base::json::Value;

std::expected<const Value*, ArgError> present(const CommandCall& call, std::string_view key) {
  auto value = base::json::field(call.args, key);
  if (!value) return std::unexpected(arg_error(call.command, key, value.error().message));
  return *value;
}

std::expected<const Value*, ArgError> maybe_present(const CommandCall& call, std::string_view key) {
  auto value = base::json::optional_field(call.args, key);
  if (!value) return std::unexpected(arg_error(call.command, key, value.error().message));
  return *value;
}

template <class T>
std::expected<T, ArgError> lift(const CommandCall& call, std::string_view key,
                                std::expected<T, base::json::Error> value) {
  if (!value) return std::unexpected(arg_error(call.command, key, value.error().message));
  return std::move(*value);
}

std::expected<std::vector<std::uint32_t>, base::json::Error> read_u32_list(const Value& value) {
  if (!value.is_array()) {
    return std::unexpected(base::json::Error{fmt::format("invalid type: {}, expected a sequence",
                                                         base::json::describe(value))});
  }
  std::vector<std::uint32_t> out;
  out.reserve(value.size());
  for (const Value& item : value) {
    auto n = base::json::as_u32(item);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

}  // namespace

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

std::string state_missing_reason(const std::type_info& type) {
  return fmt::format("state not managed for the field `{}`", type.name());
}

std::expected<std::string, ArgError> text_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  return lift(call, key, base::json::as_string(**value));
}

std::expected<std::optional<std::string>, ArgError> optional_text_arg(const CommandCall& call, std::string_view key) {
  auto value = maybe_present(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::optional<std::string>{};
  auto text = lift(call, key, base::json::as_string(**value));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::uint32_t, ArgError> u32_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  return lift(call, key, base::json::as_u32(**value));
}

std::expected<std::vector<std::uint32_t>, ArgError> u32_list_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  return lift(call, key, read_u32_list(**value));
}

std::expected<std::optional<std::vector<std::uint32_t>>, ArgError> optional_u32_list_arg(const CommandCall& call,
                                                                                       std::string_view key) {
  auto value = maybe_present(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::optional<std::vector<std::uint32_t>>{};
  auto list = lift(call, key, read_u32_list(**value));
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::uint32_t>>(std::move(*list));
}

std::expected<Value, ArgError> json_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  return **value;
}

std::expected<Channel, ArgError> channel_arg(const CommandCall& call, std::string_view key) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  const Value& v = **value;
  const auto it = v.is_object() && v.size() == 1 ? v.find("__lqChannel") : v.end();
  if (it == v.end()) {
    return std::unexpected(
        arg_error(call.command, key, fmt::format("invalid type: {}, expected a channel", base::json::describe(v))));
  }
  auto id = base::json::as_u64(*it);
  if (!id) return std::unexpected(arg_error(call.command, key, id.error().message));
  if (!call.page) return std::unexpected(arg_error(call.command, key, "the call has no page to send to"));
  return Channel(call.page, *id);
}

std::expected<Value, ArgError> record_object_arg(const CommandCall& call, std::string_view key,
                                                 std::initializer_list<std::string_view> fields) {
  auto value = present(call, key);
  if (!value) return std::unexpected(value.error());
  const Value& v = **value;
  if (v.is_object()) return v;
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
