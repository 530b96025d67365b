#pragma once
// Argument readers for command handlers: the common ones of
// base/command_args.h, plus channels, request records and managed state.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/linux_webview/channel.h"
#include "app/linux_webview/command.h"
#include "base/command_args.h"
#include "base/json.h"

namespace webview {

using base::args::arg_error;
using base::args::ArgError;
using base::args::json_arg;
using base::args::optional_text_arg;
using base::args::optional_u32_list_arg;
using base::args::text_arg;
using base::args::u32_arg;
using base::args::u32_list_arg;

inline base::args::ArgSource arg_source(const CommandCall& call) { return {call.command, &call.args}; }

// The channel object the page passed (a `Channel` of the page-side API).
std::expected<Channel, ArgError> channel_arg(const CommandCall& call, std::string_view key);

// A request record: a JSON object, or an array listing the field values in
// the order of `fields`, which becomes the same object. Unknown keys of the
// object form stay for the reader to ignore.
std::expected<base::json::Value, ArgError> record_object_arg(const CommandCall& call, std::string_view key,
                                                             std::initializer_list<std::string_view> fields);

// Reads a request record with `read(object) -> std::expected<T, base::json::Error>`.
template <class Read>
auto record_arg(const CommandCall& call, std::string_view key, std::initializer_list<std::string_view> fields,
                Read&& read) -> std::expected<typename decltype(read(std::declval<const base::json::Value&>()))::value_type,
                                              ArgError> {
  auto object = record_object_arg(call, key, fields);
  if (!object) return std::unexpected(object.error());
  auto value = read(*object);
  if (!value) return std::unexpected(arg_error(call.command, key, value.error().message));
  return std::move(*value);
}

// Managed state of type T; fails when none was registered. The key only
// names the argument in the error.
std::string state_missing_reason(const std::type_info& type);
template <class T>
std::expected<std::shared_ptr<T>, ArgError> state_arg(const CommandCall& call, std::string_view key) {
  std::shared_ptr<T> value = call.state ? call.state->get<T>() : nullptr;
  if (!value) return std::unexpected(arg_error(call.command, key, state_missing_reason(typeid(T))));
  return value;
}

}  // namespace webview
