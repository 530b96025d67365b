// Puts the stereo_calib.ini taken from a calibration archive at its path:
// written whole to "<path>.tmp-<random>", then renamed over whatever was
// there.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "calibration/archive.h"

namespace kvz::calibration {

// The bytes must name both [P1] and [Q]. The temporary is created
// exclusively and never through a link; on any failure it is removed and an
// earlier file at `path` stays as it was.
std::expected<void, ArchiveError> write_extracted_ini(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace kvz::calibration
