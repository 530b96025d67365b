#pragma once
// Readers of one named argument out of a command's JSON argument object.
// Every failure reads "invalid args `{key}` for command `{cmd}`: {reason}",
// the reason in the words of json.h ("missing field `x`",
// "invalid type: string \"a\", expected u32", ...).
//
// Each host's call type (the webview's command call, the shell's invocation)
// provides `arg_source(call)`; the readers then take the call itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base::args {

struct ArgError {
  std::string message;
};

struct ArgSource {
  std::string_view command;
  // Null when the call carried raw bytes instead of an argument object.
  const json::Value* args = nullptr;
};

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key`; an optional key that is absent gives null.
std::expected<const json::Value*, ArgError> lookup(ArgSource source, std::string_view key, bool optional);

template <class T>
std::expected<T, ArgError> lift(ArgSource source, std::string_view key, std::expected<T, json::Error> value) {
  if (!value) return std::unexpected(arg_error(source.command, key, value.error().message));
  return std::move(*value);
}

std::expected<std::vector<std::uint32_t>, json::Error> as_u32_list(const json::Value& value);

std::expected<std::string, ArgError> text_arg(ArgSource source, std::string_view key);
// Absent or null: none.
std::expected<std::optional<std::string>, ArgError> optional_text_arg(ArgSource source, std::string_view key);
// A JSON integer in 0..=4294967295; no fractions, strings or exponents.
std::expected<std::uint32_t, ArgError> u32_arg(ArgSource source, std::string_view key);
std::expected<std::vector<std::uint32_t>, ArgError> u32_list_arg(ArgSource source, std::string_view key);
std::expected<std::optional<std::vector<std::uint32_t>>, ArgError> optional_u32_list_arg(ArgSource source,
                                                                                       std::string_view key);
// Any JSON value, unchanged; the key must be present.
std::expected<json::Value, ArgError> json_arg(ArgSource source, std::string_view key);

// The same readers on a host's call.
template <class Call>
auto text_arg(const Call& call, std::string_view key) -> decltype(text_arg(arg_source(call), key)) {
  return text_arg(arg_source(call), key);
}
template <class Call>
auto optional_text_arg(const Call& call, std::string_view key) -> decltype(optional_text_arg(arg_source(call), key)) {
  return optional_text_arg(arg_source(call), key);
}
template <class Call>
auto u32_arg(const Call& call, std::string_view key) -> decltype(u32_arg(arg_source(call), key)) {
  return u32_arg(arg_source(call), key);
}
template <class Call>
auto u32_list_arg(const Call& call, std::string_view key) -> decltype(u32_list_arg(arg_source(call), key)) {
  return u32_list_arg(arg_source(call), key);
}
template <class Call>
auto optional_u32_list_arg(const Call& call, std::string_view key)
    -> decltype(optional_u32_list_arg(arg_source(call), key)) {
  return optional_u32_list_arg(arg_source(call), key);
}
template <class Call>
auto json_arg(const Call& call, std::string_view key) -> decltype(json_arg(arg_source(call), key)) {
  return json_arg(arg_source(call), key);
}

}  // namespace base::args
