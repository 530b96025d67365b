/*
 * Reads small sysfs attribute files as trimmed UTF-8 text or as 16-bit hexadecimal ids, and lists
 * a directory's entry names. read_sysfs_attr reads the whole file, rejects invalid UTF-8, and
 * trims White_Space code points at both ends. The trim decodes forward from the start and walks
 * back over continuation bytes from the end. A result that is empty after trimming is treated as
 * absent. read_sysfs_hex_id runs parse_sysfs_hex_id on that text, while scan_tty_dir stands apart
 * and returns sorted names or the error from the directory read.
 */
#include "app/station/transport/sysfs_attr.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace station {
namespace {

// Code points with the White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `at` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte sets the length: below 0x80 is one byte, below 0xE0 two, below 0xF0 three, and
  // anything else four. The length is clamped to the bytes left, so a truncated sequence never
  // reads past the end.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - at);
  // Keeps the lead byte's payload bits: 0xFF >> 3 is 0x1F for length 2, and the masks are 0x0F for
  // 3 and 0x07 for 4. For example, C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, which is white space.
  out = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) out = (out << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return length;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) return std::nullopt;  // no attribute is this long
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t length = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Stops at begin, so text that is all white space gives an empty view instead of overlapping the
  // forward trim.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_sysfs_attr(const std::filesystem::path& file) {
  const auto text = read_small_file(file);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint16_t> parse_sysfs_hex_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Checked after every digit, so the value never grows past 0xFFFF plus one step. "10000"
    // reaches 0x10000 on its fifth digit and is rejected, while leading zeros as in "0001" pass.
    value = value * 16 + digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_sysfs_hex_id(const std::filesystem::path& file) {
  const auto text = read_sysfs_attr(file);
  if (!text) return std::nullopt;
  return parse_sysfs_hex_id(*text);
}

std::expected<std::vector<std::string>, base::OsError> scan_tty_dir(const std::filesystem::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::unexpected(base::last_os_error());
  std::vector<std::string> names;
  for (;;) {
    // A null return from readdir means either the end of the directory or a failure, and only a
    // nonzero errno tells them apart, so errno is zeroed first.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(base::sanitize_utf8(entry->d_name));
  }
  // Captured before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(base::OsError{read_error, {}});
  // std::string compares bytes, which gives the byte order the header promises.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace station
