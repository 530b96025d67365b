/*
 * Reads typed values out of a command's JSON arguments and turns every mismatch into a coded
 * CameraLinkError. find and given are the two lookups. find sees any present key, null included,
 * and backs the required readers (arg_string, arg_text). given treats null like absence and backs
 * the optional ones. As a result, a required key sent as null is an invalid_args error with detail
 * "got null" rather than missing_arg.
 */
#include "app/station/ipc/command_args.h"

#include <limits>

#include <fmt/format.h>

#include "app/station/ipc/reply.h"

namespace station {
namespace {

CameraLinkError invalid(std::string message, const base::json::Value& got) {
  // The detail names the JSON kind actually received, e.g. "got array", from json_type_name.
  return CameraLinkError::coded(std::move(message), kInvalidArgs, fmt::format("got {}", json_type_name(got)));
}

const base::json::Value* find(const base::json::Value& args, std::string_view key) {
  // Arguments that are not an object have no keys, so every required read reports missing_arg.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Absent and null both mean "not given".
const base::json::Value* given(const base::json::Value& args, std::string_view key) {
  const auto* value = find(args, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

std::string_view json_type_name(const base::json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  // After the five other kinds, only an object remains.
  return "object";
}

std::optional<CameraLinkError> missing_arg_error(const base::json::Value& args, std::string_view key) {
  // Only presence is checked; a null value counts as present.
  if (find(args, key) != nullptr) return std::nullopt;
  return reply_error("missing_arg", fmt::format("command is missing argument {}", key));
}

std::expected<std::string, CameraLinkError> arg_string(const base::json::Value& args, std::string_view key) {
  if (auto missing = missing_arg_error(args, key)) return std::unexpected(std::move(*missing));
  // The dereference relies on missing_arg_error having just found the key.
  const auto& value = *find(args, key);
  if (!value.is_string()) return std::unexpected(invalid(fmt::format("argument {} must be a string", key), value));
  return value.get<std::string>();
}

std::expected<std::optional<bool>, CameraLinkError> arg_bool(const base::json::Value& args, std::string_view key) {
  const auto* value = given(args, key);
  // An engaged expected holding an empty optional: the argument was not given, which is not an
  // error.
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return std::unexpected(invalid(fmt::format("argument {} must be true/false", key), *value));
  return value->get<bool>();
}

std::expected<std::optional<std::string>, CameraLinkError> arg_opt_string(const base::json::Value& args,
                                                                          std::string_view key) {
  const auto* value = given(args, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(invalid(fmt::format("argument {} must be a string", key), *value));
  return value->get<std::string>();
}

std::expected<std::optional<std::vector<std::string>>, CameraLinkError> arg_string_array(
    const base::json::Value& args, std::string_view key) {
  const auto* value = given(args, key);
  if (value == nullptr) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) {
    return std::unexpected(invalid(fmt::format("argument {} must be a string array (e.g. [\"movement4.1\"]); omit it "
                                               "to skip no poses, or pass []",
                                               key),
                                   *value));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& item = (*value)[i];
    if (!item.is_string()) {
      return std::unexpected(
          invalid(fmt::format("argument {} must be a string array (item {} is not a string)", key, i + 1), item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::string, CameraLinkError> arg_text(const base::json::Value& args) {
  constexpr std::string_view kKey = "text";
  if (auto missing = missing_arg_error(args, kKey)) return std::unexpected(std::move(*missing));
  const auto& value = *find(args, kKey);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // A number is written in its compact JSON form, e.g. 12 becomes "12".
  if (value.is_number()) return base::json::dump_compact(value);
  return std::unexpected(invalid(fmt::format("argument {} must be a string or a number", kKey), value));
}

std::optional<std::int64_t> json_integer(const base::json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Unsigned values above the signed maximum, such as 2^63, give none instead of wrapping
    // negative; a number held as floating point passes neither test below and also gives none.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace station
