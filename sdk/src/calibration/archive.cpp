#include "calibration/archive.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

namespace kvz::calibration {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kReadChunk = 65536;

ArchiveError not_gzip() {
  return {KVZ_STATUS_PROTOCOL_ERROR, "downloaded calibration archive is not valid gzip data"};
}

ArchiveError no_ini() { return {KVZ_STATUS_PROTOCOL_ERROR, "calibration archive does not contain stereo_calib.ini"}; }

// The octal size field: leading NULs and spaces skipped, digits up to a NUL,
// a space or the field's end; anything else makes the header unreadable.
std::expected<uint64_t, ArchiveError> member_size(const uint8_t* field) {
  size_t at = 0;
  while (at < 12 && (field[at] == 0 || field[at] == ' ')) ++at;
  uint64_t size = 0;
  for (; at < 12 && field[at] != 0 && field[at] != ' '; ++at) {
    if (field[at] < '0' || field[at] > '7') return std::unexpected(no_ini());
    size = size * 8 + (field[at] - '0');  // 11 digits at most: no overflow
  }
  return size;
}

}  // namespace

std::expected<std::vector<uint8_t>, ArchiveError> read_gzip_file(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    return std::unexpected(
        ArchiveError{KVZ_STATUS_IO_ERROR, "cannot open downloaded calibration archive: " + path});
  }
  // A larger input buffer than zlib's 8 KiB default halves the reader's
  // cost on big archives; reserving the bound up front spares every
  // reallocation (pages are only touched as they are filled).
  gzbuffer(file, 128 * 1024);
  std::vector<uint8_t> bytes;
  bytes.reserve(kArchiveLimitBytes + kReadChunk);
  int got = 0;
  for (;;) {
    const size_t before = bytes.size();
    bytes.resize(before + kReadChunk);
    got = gzread(file, bytes.data() + before, static_cast<unsigned>(kReadChunk));
    bytes.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) break;
    if (bytes.size() > kArchiveLimitBytes) {
      gzclose(file);
      return std::unexpected(
          ArchiveError{KVZ_STATUS_PROTOCOL_ERROR, "calibration archive is larger than the 32 MiB safety limit"});
    }
  }
  // A stream cut short reads as a clean end; only gzerror before the close
  // and the close's own result tell it apart.
  int error_number = Z_OK;
  gzerror(file, &error_number);
  const int closed = gzclose(file);
  if (got < 0 || error_number != Z_OK || closed != Z_OK) return std::unexpected(not_gzip());
  return bytes;
}

std::expected<std::span<const uint8_t>, ArchiveError> find_stereo_calib_ini(std::span<const uint8_t> tar) {
  static constexpr std::string_view kWanted = "stereo_calib.ini";
  if (tar.size() < kBlock) return std::unexpected(no_ini());
  size_t offset = 0;
  while (offset + kBlock <= tar.size()) {
    const uint8_t* header = tar.data() + offset;
    bool all_zero = true;
    for (size_t i = 0; i < kBlock && all_zero; ++i) all_zero = header[i] == 0;
    if (all_zero) return std::unexpected(no_ini());

    const auto* name_bytes = reinterpret_cast<const char*>(header);
    const std::string_view name(name_bytes, strnlen(name_bytes, 100));
    auto size = member_size(header + 124);
    if (!size) return std::unexpected(size.error());
    const bool regular = header[156] == '0' || header[156] == 0;
    const size_t data_at = offset + kBlock;
    const size_t remaining = tar.size() - data_at;
    if (regular && *size <= remaining) {
      const size_t slash = name.rfind('/');
      const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
      if (base == kWanted) {
        if (*size == 0) return std::unexpected(no_ini());
        return tar.subspan(data_at, static_cast<size_t>(*size));
      }
    }
    const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    // The next header must lie wholly inside the archive.
    if (padded > remaining || remaining - padded < kBlock) return std::unexpected(no_ini());
    offset = data_at + static_cast<size_t>(padded);
  }
  return std::unexpected(no_ini());
}

}  // namespace kvz::calibration
