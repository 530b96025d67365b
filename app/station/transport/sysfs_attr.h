#pragma once
// Reading the kernel's sysfs attributes of serial adapters.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"

namespace station {

// Trims Unicode white space (the White_Space property) at both ends of UTF-8
// text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The file's text trimmed at both ends; nothing when it cannot be read, is
// not UTF-8, or is empty once trimmed.
std::optional<std::string> read_sysfs_attr(const std::filesystem::path& file);

// The attribute as an unsigned 16-bit hexadecimal number: an optional "+"
// and hexadecimal digits only (no "0x"); nothing otherwise.
std::optional<std::uint16_t> parse_sysfs_hex_id(std::string_view text);
std::optional<std::uint16_t> read_sysfs_hex_id(const std::filesystem::path& file);

// The names of every entry of a directory (invalid UTF-8 replaced), sorted
// by bytes.
std::expected<std::vector<std::string>, base::OsError> scan_tty_dir(const std::filesystem::path& directory);

}  // namespace station
