// kvz_load_stereo_calibration and kvz_load_intrinsics_from_ini.
#include <cmath>
#include <cstring>
#include <string>

#include "abi/boundary.h"
#include "calibration/ini_reader.h"
#include "kvz/kvz.h"

namespace kvz::calibration {
namespace {

// The same text is used for a null path and an empty one, in both loaders.
constexpr const char* kEmptyPathText = "calibration INI path is empty";

// "1280x800px" reads as 1280; leading white space is allowed, characters
// after the digits are ignored, no digits fails with "stoul".
IniResult<uint64_t> leading_unsigned(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::strchr(" \t\n\v\f\r", text[at]) != nullptr) ++at;
  if (at == text.size() || text[at] < '0' || text[at] > '9') return std::unexpected(std::string("stoul"));
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // The value is clamped to 2^32 after each digit, so the next step is at most 4294967296*10+9
    // and the 64-bit value never overflows. "99999999999" ends as 4294967296, which
    // source_view_size refuses.
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Anything past 32 bits cannot be stored; it is no view size either.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull + 1;
  }
  return value;
}

// Splits at the first 'x': "1280x800px" gives a width of 1280 from "1280" and a height of 800 from
// "800px". Text with no 'x' gives the invalid text, a side that does not start with digits gives
// "stoul", and a zero or clamped side is refused.
IniResult<std::pair<uint32_t, uint32_t>> source_view_size(const IniMap& ini) {
  auto text = ini_text(ini, "META", "source_single_view_size");
  if (!text) return std::unexpected(text.error());
  const std::string invalid = "invalid META source_single_view_size";
  const size_t x = text->find('x');
  if (x == std::string::npos) return std::unexpected(invalid);
  auto width = leading_unsigned(std::string_view(*text).substr(0, x));
  if (!width) return std::unexpected(width.error());
  auto height = leading_unsigned(std::string_view(*text).substr(x + 1));
  if (!height) return std::unexpected(height.error());
  if (*width == 0 || *height == 0 || *width > 0xFFFFFFFFull || *height > 0xFFFFFFFFull) {
    return std::unexpected(invalid);
  }
  return std::pair{static_cast<uint32_t>(*width), static_cast<uint32_t>(*height)};
}

// Copies sizeof out bytes, which is N doubles, from a vector that ini_matrix has already checked
// holds exactly rows*cols values. Callers pass a shape whose product is N, such as 3x4 into a
// 12-value projection. The bool only marks success.
template <size_t N>
IniResult<bool> fill_matrix(const IniMap& ini, const std::string& section, uint32_t rows, uint32_t cols,
                            double (&out)[N]) {
  auto values = ini_matrix(ini, section, rows, cols);
  if (!values) return std::unexpected(values.error());
  static_assert(N > 0);
  std::memcpy(out, values->data(), sizeof out);
  return true;
}

// Fields are filled in a fixed order: source size, rectified size, both camera blocks, the seven
// matrices, then the sign checks. The first lookup that fails returns its text, and nothing after
// it is read.
IniResult<kvz_stereo_calibration> stereo_calibration(const std::string& path, const kvz_stereo_calibration* caller) {
  auto ini = read_ini_file(path);
  if (!ini) return std::unexpected(ini.error());
  kvz_stereo_calibration record = result_for(caller);
  auto size = source_view_size(*ini);
  if (!size) return std::unexpected(size.error());
  record.source_width = size->first;
  record.source_height = size->second;
  auto width = ini_positive_integer(*ini, "GDC", "rectified_width");
  if (!width) return std::unexpected(width.error());
  auto height = ini_positive_integer(*ini, "GDC", "rectified_height");
  if (!height) return std::unexpected(height.error());
  record.rectified_width = *width;
  record.rectified_height = *height;
  auto left = ini_camera_block(*ini, "LEFT_CAM");
  if (!left) return std::unexpected(left.error());
  auto right = ini_camera_block(*ini, "RIGHT_CAM");
  if (!right) return std::unexpected(right.error());
  std::memcpy(record.left_camera_matrix, left->matrix, sizeof left->matrix);
  std::memcpy(record.left_distortion, left->distortion, sizeof left->distortion);
  std::memcpy(record.right_camera_matrix, right->matrix, sizeof right->matrix);
  std::memcpy(record.right_distortion, right->distortion, sizeof right->distortion);

  // check maps success to an empty string and failure to its text. The || chain stops at the first
  // non-empty text, so error holds the text of the first matrix that failed.
  const auto check = [](const IniResult<bool>& step) { return step ? std::string{} : step.error(); };
  std::string error;
  if (!(error = check(fill_matrix(*ini, "STEREO_R", 3, 3, record.stereo_rotation))).empty() ||
      !(error = check(fill_matrix(*ini, "STEREO_T", 3, 1, record.stereo_translation))).empty() ||
      !(error = check(fill_matrix(*ini, "R1", 3, 3, record.left_rectification))).empty() ||
      !(error = check(fill_matrix(*ini, "R2", 3, 3, record.right_rectification))).empty() ||
      !(error = check(fill_matrix(*ini, "P1", 3, 4, record.left_projection))).empty() ||
      !(error = check(fill_matrix(*ini, "P2", 3, 4, record.right_projection))).empty() ||
      !(error = check(fill_matrix(*ini, "Q", 4, 4, record.disparity_to_depth))).empty()) {
    return std::unexpected(error);
  }

  // Indexes 0 and 4 of the 3x3 camera matrices, and 0 and 5 of the 3x4 projections, are the
  // row-major focal terms. Any zero or negative focal term fails. right_projection[3], row 0
  // column 3, may have either sign but must not be zero.
  const double positive[] = {record.left_camera_matrix[0],  record.left_camera_matrix[4],
                             record.right_camera_matrix[0], record.right_camera_matrix[4],
                             record.left_projection[0],     record.left_projection[5],
                             record.right_projection[0],    record.right_projection[5]};
  bool valid = record.right_projection[3] != 0;
  for (double value : positive) valid = valid && value > 0;
  if (!valid) return std::unexpected(std::string("calibration focal lengths/baseline projection are invalid"));
  return record;
}

// Reads only [P1] and the [GDC] sizes, so an INI without camera blocks or Q still loads here. The
// record is built only after every check has passed.
IniResult<kvz_intrinsics> intrinsics(const std::string& path, const kvz_intrinsics* caller) {
  auto ini = read_ini_file(path);
  if (!ini) return std::unexpected(ini.error());
  auto p1 = ini_matrix(*ini, "P1", 3, 4);
  if (!p1) return std::unexpected(p1.error());
  auto width = ini_positive_integer(*ini, "GDC", "rectified_width");
  if (!width) return std::unexpected(width.error());
  auto height = ini_positive_integer(*ini, "GDC", "rectified_height");
  if (!height) return std::unexpected(height.error());
  const std::vector<double>& p = *p1;
  // p[10] is row 2, column 2 of P1. A scale of 1.0000000001 passes and 1.00001 fails. The doubles
  // are narrowed to float only after this check.
  if (!(p[0] > 0) || !(p[5] > 0) || !(std::fabs(p[10] - 1.0) <= 1e-9)) {
    return std::unexpected(std::string("[P1] focal lengths or homogeneous scale are invalid"));
  }
  kvz_intrinsics record = result_for(caller);
  record.width = *width;
  record.height = *height;
  record.fx = static_cast<float>(p[0]);
  record.fy = static_cast<float>(p[5]);
  record.cx = static_cast<float>(p[2]);
  record.cy = static_cast<float>(p[6]);
  return record;
}

// The shared boundary of both loaders: path, record header, load, copy-out.
template <class Record, class Load>
kvz_status load_record(const char* path, Record* out, const char* bad_output_text, const char* unknown_text,
                       Load&& load) noexcept {
  // Checks run in order: the path, then the output header, then the load. copy_out is called only
  // after a successful load. Text from the loader becomes PROTOCOL_ERROR; INTERNAL_ERROR with
  // unknown_text is the pair given to at_boundary.
  return at_boundary(
      [&]() -> kvz_status {
        if (path == nullptr || *path == '\0') return fail(KVZ_STATUS_INVALID_ARGUMENT, kEmptyPathText);
        if (!header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, bad_output_text);
        // out is handed to the loader, which starts its record from result_for(out).
        IniResult<Record> record = load(path, out);
        if (!record) return fail(KVZ_STATUS_PROTOCOL_ERROR, record.error());
        copy_out(out, *record);
        return KVZ_STATUS_OK;
      },
      {KVZ_STATUS_INTERNAL_ERROR, unknown_text});
}

}  // namespace
}  // namespace kvz::calibration

extern "C" {

kvz_status kvz_load_stereo_calibration(const char* path, kvz_stereo_calibration* out) KVZ_NOEXCEPT {
  return kvz::calibration::load_record(
      path, out, "calibration output is null, too small, or uses an unsupported ABI version",
      "unknown error while loading stereo calibration INI", kvz::calibration::stereo_calibration);
}

// Unlike the stereo loader, this one needs only [P1] and [GDC].
kvz_status kvz_load_intrinsics_from_ini(const char* path, kvz_intrinsics* out) KVZ_NOEXCEPT {
  return kvz::calibration::load_record(path, out,
                                       "intrinsics output is null, too small, or uses an unsupported ABI version",
                                       "unknown error while loading calibration INI", kvz::calibration::intrinsics);
}

}  // extern "C"
