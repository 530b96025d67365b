#pragma once
// The harness's environment: every value is read trimmed of white space,
// through a lookup the host supplies (getenv in the application).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace autorun {

inline constexpr std::string_view kAutorunVariable = "VORLIX_PELVARON_AUTORUN";
inline constexpr std::string_view kSerialVariable = "VORLIX_PELVARON_AUTORUN_SERIAL";
inline constexpr std::string_view kPrimaryStreamVariable = "VORLIX_PELVARON_AUTORUN_PRIMARY_STREAM";
inline constexpr std::string_view kTimeoutVariable = "VORLIX_PELVARON_AUTORUN_TIMEOUT_S";
inline constexpr std::string_view kDeployTimeoutVariable = "VORLIX_PELVARON_AUTORUN_DEPLOY_TIMEOUT_S";

// The raw value of a variable, none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_environment(std::string_view name);

using Seconds = std::chrono::nanoseconds;

// The longest wait a variable can ask for; larger values are cut to it.
inline constexpr Seconds kLongestWait = std::chrono::hours(24 * 30);

std::string_view trim_blank(std::string_view text);

// The variable's trimmed value as a decimal number of seconds; the whole text
// must be the number. Unset, unreadable, zero, negative, infinite and NaN
// give `fallback`.
Seconds env_seconds(const Environment& environment, std::string_view name, Seconds fallback);

// The trimmed value when it is valid UTF-8 and not empty.
std::optional<std::string> env_text(const Environment& environment, std::string_view name);

// Digits with one optional leading "+", fitting 32 bits; anything else none.
std::optional<std::uint32_t> parse_stream_id(std::string_view text);

}  // namespace autorun
