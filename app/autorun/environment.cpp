/*
 * Reads and parses the harness's settings through the supplied Environment lookup: getenv for the
 * process, white-space trimming, a positive seconds value clamped to kLongestWait, a trimmed UTF-8
 * text, and a 32-bit stream id.
 */
#include "app/autorun/environment.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace autorun {

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a NUL-terminated name, so the view is copied into a string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For example, "  5 \n" gives first = 2 and last = 2, so the result is substr(2, 1), which is
  // "5".
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

Seconds env_seconds(const Environment& environment, std::string_view name, Seconds fallback) {
  const std::optional<std::string> raw = environment(name);
  if (!raw) return fallback;
  const std::string_view text = trim_blank(*raw);
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole trimmed text must be consumed, so "5s" or "5 5" fall back instead of reading 5.
  if (text.empty() || end != text.data() + text.size()) return fallback;
  // "1e400" does not fit a double: unreadable, like any other bad text.
  if (error != std::errc{} || !std::isfinite(seconds) || seconds <= 0) return fallback;
  // A finite value that no duration holds waits as long as any wait may.
  if (seconds >= std::chrono::duration<double>(kLongestWait).count()) return kLongestWait;
  // For example, "1.5" gives 1,500,000,000 ns; any part below a nanosecond is cut off.
  return std::chrono::duration_cast<Seconds>(std::chrono::duration<double>(seconds));
}

std::optional<std::string> env_text(const Environment& environment, std::string_view name) {
  const std::optional<std::string> raw = environment(name);
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view text = trim_blank(*raw);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint32_t> parse_stream_id(std::string_view text) {
  // from_chars rejects a leading "+", so it is dropped here. The digit test then rejects "-1",
  // "+-1" and "" after that sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values such as "4294967296", and trailing text such as "4x", give none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace autorun
