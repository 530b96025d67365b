// The calibration archive as downloaded: a gzip file (or a plain tar, which
// the gzip reader passes through) holding stereo_calib.ini somewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kvz/kvz.h"

namespace kvz::calibration {

// The largest decompressed archive the SDK accepts.
inline constexpr size_t kArchiveLimitBytes = size_t{32} * 1024 * 1024;

struct ArchiveError {
  kvz_status status;
  std::string text;
};

// Reads the whole file through zlib, at most kArchiveLimitBytes; a file that
// is not gzip comes back unchanged, a damaged or truncated one is refused.
std::expected<std::vector<uint8_t>, ArchiveError> read_gzip_file(const std::string& path);

// The data of the first regular-file member whose base name is
// "stereo_calib.ini". Archive paths are only compared, never used.
std::expected<std::span<const uint8_t>, ArchiveError> find_stereo_calib_ini(std::span<const uint8_t> tar);

}  // namespace kvz::calibration
