/*
 * Parses the board's "key=value" text into a firmware version and a calibration time, then builds
 * the JSON reply from them. parse_usb_device_info walks the text line by line, trims key and value
 * with trimmed, and hands calibration values to calibration_time. device_info_reply then maps each
 * absent fact to null.
 */
#include "app/device_management/usb_device_facts.h"

#include <charconv>

namespace devices {
namespace {

// A positive decimal u64 with an optional "+"; none for anything else
// (empty, a lone sign, another character, an overflow, 0).
std::optional<std::uint64_t> calibration_time(std::string_view value) {
  // Only one "+" is removed, so "++4" leaves "+4" and fails the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  // Rejects empty text, "-1" and "4x" before conversion, so only digits reach from_chars.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // An overflow such as 18446744073709551616 sets an error, and 0 is refused as well.
  if (error != std::errc() || end != value.data() + value.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank byte inclusive, so "  a b " keeps "a b".
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

UsbDeviceFacts parse_usb_device_info(std::string_view text) {
  UsbDeviceFacts facts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, and the loop then ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "firmware_version") {
      // An empty value keeps the version read so far.
      if (!value.empty()) facts.firmware_version = std::string(value);
    } else if (key == "calibration_mtime") {
      // Assigned on every matching line, so an unreadable later value clears an earlier time.
      facts.calibration_mtime = calibration_time(value);
    }
  }
  return facts;
}

base::json::Ordered device_info_reply(const UsbDeviceFacts& facts) {
  base::json::Ordered reply = base::json::Ordered::object();
  reply["firmwareVersion"] = facts.firmware_version ? base::json::Ordered(*facts.firmware_version) : nullptr;
  reply["calibrationMtime"] = facts.calibration_mtime ? base::json::Ordered(*facts.calibration_mtime) : nullptr;
  return reply;
}

}  // namespace devices
