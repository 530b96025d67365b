// Reading sysfs: attributes as text, strict number parsing and the walk from
// a node's device link up to its USB interface. All std::filesystem calls use
// the error_code overloads: entries vanish while a camera is unplugged, and
// a vanished entry is skipped, never thrown about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvz {

// The file's first line without its line end; empty when it cannot be
// opened. At most one page is read, as sysfs never offers more.
std::string read_sysfs_attribute(const std::string& path);

// Whole-text parses: no sign, no spaces, no prefix, at least one digit,
// no overflow of 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// The canonical USB interface directory (a name holding ':' with a
// "bInterfaceNumber" attribute) that contains `path`, or nothing.
std::optional<std::string> canonical_device_path(const std::string& path);

// The first directory from `interface_dir`'s parent upwards holding both
// "idVendor" and "idProduct", or nothing.
std::optional<std::string> usb_device_directory(const std::string& interface_dir);

}  // namespace kvz
