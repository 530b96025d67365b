#pragma once
// Readers of station command arguments. Each failure is a coded error:
// "missing_arg" for an absent key, "invalid_args" for a wrong kind, with the
// offending kind named in the detail ("got array").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/source/camera_link.h"
#include "base/json.h"

namespace station {

// The code of an argument of the wrong kind or value.
inline constexpr std::string_view kInvalidArgs = "invalid_args";

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const base::json::Value& value);

// "command is missing argument {key}" when the key is absent.
std::optional<CameraLinkError> missing_arg_error(const base::json::Value& args, std::string_view key);

std::expected<std::string, CameraLinkError> arg_string(const base::json::Value& args, std::string_view key);
// Absent or null: not given.
std::expected<std::optional<bool>, CameraLinkError> arg_bool(const base::json::Value& args, std::string_view key);
std::expected<std::optional<std::string>, CameraLinkError> arg_opt_string(const base::json::Value& args,
                                                                          std::string_view key);
std::expected<std::optional<std::vector<std::string>>, CameraLinkError> arg_string_array(
    const base::json::Value& args, std::string_view key);
// The required "text": a string as given, a number as its decimal text, a
// boolean as "true" or "false".
std::expected<std::string, CameraLinkError> arg_text(const base::json::Value& args);

// A JSON number written without fraction or exponent, in the signed 64-bit
// range.
std::optional<std::int64_t> json_integer(const base::json::Value& value);

}  // namespace station
