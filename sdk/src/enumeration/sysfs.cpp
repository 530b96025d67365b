/*
 * Reads each attribute file as at most one page, cut at the first line end. Numbers are parsed
 * strictly in base 10 or 16. Two upward walks through canonical directories find a node's USB
 * interface and then its USB device. Filesystem checks use the error_code overloads, so a missing
 * entry yields empty text or nullopt instead of an exception.
 */
#include "enumeration/sysfs.h"

#include <filesystem>
#include <fstream>
#include <limits>

namespace kvz {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSysfsPage = 4096;

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

template <unsigned Base>
std::optional<std::uint32_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits and fails as soon as the value passes 2^32-1, so the hex text
  // "100000000" fails at its ninth digit before any wrap.
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (Base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (Base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * Base + digit;
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string read_sysfs_attribute(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kSysfsPage, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Only the first line is kept, and a trailing carriage return is dropped as well.
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) { return parse_digits<16>(text); }
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) { return parse_digits<10>(text); }

std::optional<std::string> canonical_device_path(const std::string& path) {
  std::error_code error;
  fs::path dir = fs::canonical(path, error);
  if (error) return std::nullopt;
  while (true) {
    if (dir.filename().string().find(':') != std::string::npos && is_file(dir / "bInterfaceNumber"))
      return dir.string();
    if (!dir.has_relative_path()) return std::nullopt;  // reached the root
    dir = dir.parent_path();
  }
}

std::optional<std::string> usb_device_directory(const std::string& interface_dir) {
  fs::path dir = fs::path(interface_dir);
  // Starts from the parent, so the interface directory itself is never returned.
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (is_file(dir / "idVendor") && is_file(dir / "idProduct")) return dir.string();
  }
  return std::nullopt;
}

}  // namespace kvz
