/*
 * Reads one argument from a command's JSON argument object and turns any failure into an ArgError
 * naming both the key and the command. Every reader first calls lookup, which refuses a call that
 * carried raw bytes and asks json for a required or optional field. The found value then goes
 * through a json converter, whose error lift rewraps with the same key and command. The optional
 * readers turn the null pointer lookup gives for an absent optional key into an empty optional.
 */
#include "base/command_args.h"

#include <fmt/format.h>

#include "base/result.h"

namespace base::args {

using json::Value;

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

// Fails before touching any JSON when the source holds no object; otherwise the field reader's own
// message becomes the reason.
std::expected<const Value*, ArgError> lookup(ArgSource source, std::string_view key, bool optional) {
  if (source.args == nullptr) {
    return std::unexpected(
        arg_error(source.command, key, "expected a JSON object of arguments, the call carried raw bytes"));
  }
  auto value = optional ? json::optional_field(*source.args, key) : json::field(*source.args, key);
  if (!value) return std::unexpected(arg_error(source.command, key, value.error().message));
  return *value;
}

std::expected<std::vector<std::uint32_t>, json::Error> as_u32_list(const Value& value) {
  if (!value.is_array()) {
    return std::unexpected(json::Error{fmt::format("invalid type: {}, expected a sequence", json::describe(value))});
  }
  std::vector<std::uint32_t> out;
  out.reserve(value.size());
  // The first item that is not a u32 ends the conversion with that item's json error.
  for (const Value& item : value) out.push_back(TRY(json::as_u32(item)));
  return out;
}

std::expected<std::string, ArgError> text_arg(ArgSource source, std::string_view key) {
  const Value* value = TRY(lookup(source, key, false));
  return lift(source, key, json::as_string(*value));
}

std::expected<std::optional<std::string>, ArgError> optional_text_arg(ArgSource source, std::string_view key) {
  const Value* value = TRY(lookup(source, key, true));
  if (value == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(lift(source, key, json::as_string(*value))));
}

std::expected<std::uint32_t, ArgError> u32_arg(ArgSource source, std::string_view key) {
  const Value* value = TRY(lookup(source, key, false));
  return lift(source, key, json::as_u32(*value));
}

std::expected<std::vector<std::uint32_t>, ArgError> u32_list_arg(ArgSource source, std::string_view key) {
  const Value* value = TRY(lookup(source, key, false));
  return lift(source, key, as_u32_list(*value));
}

std::expected<std::optional<std::vector<std::uint32_t>>, ArgError> optional_u32_list_arg(ArgSource source,
                                                                                       std::string_view key) {
  const Value* value = TRY(lookup(source, key, true));
  if (value == nullptr) return std::optional<std::vector<std::uint32_t>>{};
  return std::optional<std::vector<std::uint32_t>>(TRY(lift(source, key, as_u32_list(*value))));
}

// Copies the found value out with no type check, so any JSON value passes.
std::expected<Value, ArgError> json_arg(ArgSource source, std::string_view key) {
  const Value* value = TRY(lookup(source, key, false));
  return *value;
}

}  // namespace base::args
