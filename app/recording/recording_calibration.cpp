/*
 * Checks a downloaded calibration before a recording may use it. It hashes the ini text and
 * compares that digest with the one the camera announces in its key=value information. It then
 * checks the depth intrinsics, the stereo sizes, focal values and translation, and two rotation
 * matrices. Only when all checks pass is the download wrapped, with its digest, into a
 * RecordingCalibration; otherwise the first failing check returns its Geometry error.
 */
#include "app/recording/recording_calibration.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <string_view>

#include "app/recording/rotation.h"

namespace recording {
namespace {

// Lets a trailing "\r" from CRLF lines, or spaces around the announced digest, pass the
// comparison.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::array<double, 9> matrix(const double (&m)[9]) {
  std::array<double, 9> out;
  std::copy(std::begin(m), std::end(m), out.begin());
  return out;
}

}  // namespace

// Two lower-case hex characters per digest byte, high nibble first: 32 bytes give 64 characters.
std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot EVP digest; a failure here means libcrypto itself is broken.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::expected<RecordingCalibration, RecordingError> verify_downloaded_calibration(const live::DepthIntrinsics& depth,
                                                                                  DownloadedCalibration download) {
  std::string sha256 = sha256_hex(std::as_bytes(std::span(download.ini.data(), download.ini.size())));

  constexpr std::string_view kKey = "calibration_ini_sha256=";
  std::string_view text = download.info_text;
  // Only the first line that starts with the key decides. When no line has the key, the digest
  // comparison is skipped and the other checks still run.
  for (;;) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (line.starts_with(kKey)) {
      const std::string_view announced = trim(line.substr(kKey.size()));
      // The comparison checks length and ignores ASCII case, so an upper-case announcement matches
      // the lower-case digest.
      const bool same = announced.size() == sha256.size() &&
                        std::equal(announced.begin(), announced.end(), sha256.begin(),
                                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
      if (!same) return std::unexpected(RecordingError::geometry("downloaded calibration differs from device GET_INFO"));
      break;
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }

  // NaN and infinite values fail isfinite, and fx and fy must also be positive.
  const bool intrinsics_ok = depth.width != 0 && depth.height != 0 && std::isfinite(depth.fx) &&
                             std::isfinite(depth.fy) && std::isfinite(depth.cx) && std::isfinite(depth.cy) &&
                             depth.fx > 0 && depth.fy > 0;
  if (!intrinsics_ok) return std::unexpected(RecordingError::geometry("invalid profile-matching depth intrinsics"));

  const kvz_stereo_calibration& s = download.stereo;
  const bool stereo_ok = s.source_width != 0 && s.source_height != 0 && s.left_camera_matrix[0] > 0 &&
                         s.right_camera_matrix[0] > 0 && std::isfinite(s.stereo_translation[0]) &&
                         std::isfinite(s.stereo_translation[1]) && std::isfinite(s.stereo_translation[2]);
  if (!stereo_ok) return std::unexpected(RecordingError::geometry("invalid stereo calibration"));

  // Only pass or fail is used here; the quaternions are discarded.
  if (auto r1 = validate_rotation(matrix(s.left_rectification)); !r1) return std::unexpected(r1.error());
  if (auto r = validate_rotation(matrix(s.stereo_rotation)); !r) return std::unexpected(r.error());
  return RecordingCalibration{std::move(download), std::move(sha256), depth};
}

}  // namespace recording
