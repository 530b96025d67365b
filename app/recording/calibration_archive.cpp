#include "app/recording/calibration_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace recording {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax headers are small; anything bigger is damage.
constexpr std::uint64_t kMaxNameRecordBytes = 1024 * 1024;

// A gzip stream read in pieces; concatenated gzip members are read as one.
class GzipReader {
 public:
  explicit GzipReader(std::span<const std::byte> input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ok_ = ::inflateInit2(&stream_, 15 + 16) == Z_OK;  // gzip wrapper only
  }
  ~GzipReader() {
    if (ok_) ::inflateEnd(&stream_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `out` completely, or answers how much it could before the stream
  // ended cleanly (0 at the very end); damage is an error.
  std::expected<std::size_t, std::string> read(std::span<std::byte> out) {
    if (!ok_) return std::unexpected(std::string("calibration archive: cannot start the gzip reader"));
    std::size_t filled = 0;
    while (filled < out.size()) {
      if (ended_) {
        if (stream_.avail_in == 0) break;
        if (::inflateReset(&stream_) != Z_OK) return std::unexpected(std::string("calibration archive: gzip reset failed"));
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
      stream_.avail_out = static_cast<uInt>(out.size() - filled);
      const int rc = ::inflate(&stream_, Z_NO_FLUSH);
      filled = out.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0) {
        return std::unexpected(std::string("calibration archive is not valid gzip data: unexpected end of stream"));
      } else if (rc != Z_OK) {
        return std::unexpected(fmt::format("calibration archive is not valid gzip data: {}",
                                           stream_.msg ? stream_.msg : "inflate failed"));
      }
    }
    expanded_ += filled;
    if (expanded_ > kMaxExpandedArchiveBytes)
      return std::unexpected(std::string("calibration archive expands beyond its size limit"));
    return filled;
  }

  // Exactly `out.size()` bytes, or the truncation error.
  std::expected<void, std::string> read_exact(std::span<std::byte> out) {
    const std::size_t n = TRY(read(out));
    if (n != out.size()) return std::unexpected(std::string("calibration archive: tar data ends early"));
    return {};
  }

  std::expected<void, std::string> skip(std::uint64_t count) {
    std::array<std::byte, 16384> scratch;
    while (count > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
      TRY(read_exact(std::span(scratch).first(step)));
      count -= step;
    }
    return {};
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
  std::uint64_t expanded_ = 0;
};

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string_view field(const std::array<std::byte, kBlock>& h, std::size_t offset, std::size_t length) {
  const char* p = reinterpret_cast<const char*>(h.data()) + offset;
  return std::string_view(p, strnlen(p, length));
}

// Octal, space- or NUL-terminated; or GNU base-256 when the top bit is set.
std::optional<std::uint64_t> numeric(const std::array<std::byte, kBlock>& h, std::size_t offset, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(h.data()) + offset;
  std::uint64_t value = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative or too large
    // Like GNU tar, only what a file's offset (63 bits) can hold: beyond
    // that a size plus its padding would wrap, and the member's own data
    // would be read as the next header.
    for (std::size_t i = 1; i < length; ++i) {
      if (value >> 55) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && p[i] == ' ') ++i;
  bool any = false;
  for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  return any ? std::optional(value) : std::optional<std::uint64_t>(0);
}

bool checksum_ok(const std::array<std::byte, kBlock>& h) {
  const auto stored = numeric(h, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) break;
    const std::string_view record = records.substr(space + 1, length - space - 2);  // without the newline
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::string, std::string> extract_stereo_calib_ini(std::span<const std::byte> archive) {
  if (archive.size() > kMaxCalibrationArchiveBytes) return std::unexpected(std::string("calibration archive is too large"));
  GzipReader gzip(archive);
  std::optional<std::string> ini;
  std::optional<std::string> next_path;  // from a GNU long-name or pax header
  std::array<std::byte, kBlock> header;
  for (;;) {
    const std::size_t got = TRY(gzip.read(header));
    if (got == 0) break;  // an archive without its closing zero blocks
    if (got != kBlock) return std::unexpected(std::string("calibration archive: tar data ends early"));
    if (std::all_of(header.begin(), header.end(), [](std::byte b) { return b == std::byte{0}; })) break;
    if (!checksum_ok(header)) return std::unexpected(std::string("calibration archive has a damaged tar header"));
    const auto size = numeric(header, 124, 12);
    if (!size) return std::unexpected(std::string("calibration archive has a damaged tar header"));
    const char type = static_cast<char>(header[156]);

    if (type == 'L' || type == 'x') {
      if (*size > kMaxNameRecordBytes) return std::unexpected(std::string("calibration archive has a damaged tar header"));
      std::string data(padded(*size), '\0');
      TRY(gzip.read_exact(std::as_writable_bytes(std::span(data))));
      data.resize(*size);
      if (type == 'L') {
        next_path = std::string(data.c_str());  // NUL-terminated name
      } else if (auto path = pax_path(data)) {
        next_path = std::move(*path);
      }
      continue;
    }
    if (type == 'g' || type == 'K') {  // global pax records and long link names name no member
      TRY(gzip.skip(padded(*size)));
      continue;
    }

    std::string path;
    if (next_path) {
      path = std::move(*next_path);
      next_path.reset();
    } else {
      const auto prefix = field(header, 345, 155);
      const bool ustar = field(header, 257, 6).starts_with("ustar");
      path = (ustar && !prefix.empty()) ? fmt::format("{}/{}", prefix, field(header, 0, 100))
                                        : std::string(field(header, 0, 100));
    }
    if (last_component(path) == "stereo_calib.ini") {
      const bool regular = type == '0' || type == '\0';
      if (!regular || *size > kMaxCalibrationIniBytes || ini)
        return std::unexpected(std::string("invalid calibration INI archive member"));
      std::string content(padded(*size), '\0');
      TRY(gzip.read_exact(std::as_writable_bytes(std::span(content))));
      content.resize(*size);
      ini = std::move(content);
      continue;
    }
    // Links and directories carry no data; everything else is skipped unread.
    TRY(gzip.skip(padded(*size)));
  }
  if (!ini) return std::unexpected(std::string("calibration archive has no stereo_calib.ini"));
  return std::move(*ini);
}

}  // namespace recording
