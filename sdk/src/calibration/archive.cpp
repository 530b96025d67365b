#include "calibration/archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sys/wire_bytes.h"

namespace kvz::calibration {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kFirstBuffer = 4 * 1024;
constexpr size_t kSmallestZlibBuffer = 8 * 1024;
constexpr size_t kLargestZlibBuffer = 128 * 1024;
// Deflate cannot expand its input more than about 1032 times.
constexpr uint64_t kDeflateMaxRatio = 1032;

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

// The file's size, and what it should unpack to: a plain file passes
// through as it is; a gzip file's trailer states its last member's size
// (modulo 2^32), believed only when deflate could have produced that much
// from the file. 0 where unknown. Only the buffers are sized from this; the
// bound is enforced on what zlib actually delivers.
struct StoredShape {
  size_t stored = 0;
  size_t unpacked = 0;
};

StoredShape stored_shape(const std::string& path) {
  // Only a regular file is opened twice: a pipe would lose what we peek at.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const auto stored = static_cast<size_t>(status.st_size);
  StoredShape shape{stored, stored};
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return shape;
  uint8_t magic[2] = {0, 0};
  if (std::fread(magic, 1, 2, file) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    shape.unpacked = 0;
    uint8_t trailer[4] = {0, 0, 0, 0};
    if (std::fseek(file, -4, SEEK_END) == 0 && std::fread(trailer, 1, 4, file) == 4 &&
        load_u32(trailer) <= kDeflateMaxRatio * stored)
      shape.unpacked = load_u32(trailer);
  }
  std::fclose(file);
  return shape;
}

}  // namespace

std::expected<std::vector<uint8_t>, ArchiveError> read_gzip_file(const std::string& path) {
  const StoredShape shape = stored_shape(path);
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    return std::unexpected(
        ArchiveError{KVZ_STATUS_IO_ERROR, "cannot open downloaded calibration archive: " + path});
  }
  // A larger input buffer than zlib's 8 KiB default halves the reader's
  // cost on big archives; a small file gets one no larger than itself, as
  // zlib allocates three times this size for every file it reads.
  gzbuffer(file, static_cast<unsigned>(std::clamp(shape.stored, kSmallestZlibBuffer, kLargestZlibBuffer)));
  // The buffer starts at the size the file announces and doubles as more
  // data arrives, up to the bound. Reserving the whole bound on every call
  // costs far more than a small archive's reading, and an honest announced
  // size spares the big archive every copy.
  std::vector<uint8_t> bytes(std::clamp(shape.unpacked, kFirstBuffer, kArchiveLimitBytes));
  size_t filled = 0;
  int got = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // Full: one byte more tells the end from more data before growing.
      uint8_t probe = 0;
      got = gzread(file, &probe, 1);
      if (got <= 0) break;
      if (filled == kArchiveLimitBytes) {
        gzclose(file);
        return std::unexpected(
            ArchiveError{KVZ_STATUS_PROTOCOL_ERROR, "calibration archive is larger than the 32 MiB safety limit"});
      }
      bytes.resize(std::min(2 * filled, kArchiveLimitBytes));
      bytes[filled++] = probe;
    }
    got = gzread(file, bytes.data() + filled, static_cast<unsigned>(bytes.size() - filled));
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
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
