#pragma once
// The camera's calibration archive (gzip-compressed tar) as a recording reads
// it: the one `stereo_calib.ini` member is found and kept; nothing in the
// archive is ever written anywhere, and every size is bounded before memory
// is spent on it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace recording {

inline constexpr std::size_t kMaxCalibrationArchiveBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxCalibrationIniBytes = 524'288;         // 512 KiB
// The decompressed stream is bounded too, so a small archive cannot expand
// without limit while the walk skips members.
inline constexpr std::uint64_t kMaxExpandedArchiveBytes = 256ull * 1024 * 1024;

// Answers the content of the only member whose last path component is
// exactly "stereo_calib.ini" (in any directory; GNU long names and pax paths
// count). Errors: "calibration archive is too large", "invalid calibration
// INI archive member" (not a regular file, over 512 KiB, or a second such
// member), "calibration archive has no stereo_calib.ini", or the gzip or tar
// reader's own text.
std::expected<std::string, std::string> extract_stereo_calib_ini(std::span<const std::byte> archive);

}  // namespace recording
