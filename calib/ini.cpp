/*
 * Turns a solved stereo rig into the text of the calibration INI file, and reads such text back
 * into section and key maps. write_stereo_calib_ini collects the file as a list of lines: META,
 * each eye's intrinsics, the STEREO scalars and matrices, then the GDC mesh parameters and
 * rectification matrices, all through write_ini_matrix and format_ini_number, and finally joins
 * them with LF. Reading runs through parse_ini_text, then ini_get for a single value, then
 * ini_get_f64 or parse_ini_matrix_row, and both of those accept only the strict grammar of
 * parse_decimal. Number text never depends on the process locale: to_chars writes it and strtod_l
 * reads it with a cached "C" locale.
 */
#include "calib/ini.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "base/result.h"

namespace calib {

namespace {

// Significant digits: intrinsics and the STEREO scalars are written with 10, every matrix value
// with 12.
constexpr unsigned kIntrinsicDigits = 10;
constexpr unsigned kMatrixDigits = 12;
// Written into [GDC] as it stands; nothing in this file applies it.
constexpr std::uint32_t kValidRoiSafetyMargin = 2;
// Below this sine of the angle the rotation counts as a half turn.
constexpr double kNearHalfTurnSine = 1e-6;

// Strips ASCII whitespace from both ends. A line of only spaces, or a lone CR left from a CRLF
// ending, becomes empty, and parse_ini_text skips it as blank.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lowers only A to Z; every other byte, non-ASCII included, passes through unchanged, so
// comparisons do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lengths are compared first, so "inf" never matches a prefix of "infinity".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The "C" locale for number conversion: the application may run under a
// locale whose decimal separator is a comma.
locale_t c_locale() {
  // Made once, on the first call, as a function-local static and kept for the life of the process;
  // a null result is caught by the invariant check here instead of reaching strtod_l.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  LQ_INVARIANT(locale != static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string format_ini_number(double value, unsigned significant_digits) {
  // Handled before to_chars so that every NaN, whatever its sign bit, becomes the same "nan".
  if (std::isnan(value)) return "nan";
  // to_chars is the C locale's %.{P}g whatever locale the desktop put the
  // process in: a decimal comma would break the rows, which use "," between
  // values.
  char buffer[512];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                     static_cast<int>(significant_digits));
  // At the digit counts used here (10 and 12), general-format text is far shorter than the
  // 512-byte buffer.
  LQ_INVARIANT(written.ec == std::errc());
  return std::string(buffer, written.ptr);
}

// Reads values at r * cols + c, so values must hold at least rows * cols entries. For example, T =
// (1, 2, 3) as 3x1 gives "[STEREO_T]", "rows=3", "cols=1", "row0=1", "row1=2", "row2=3" and an
// empty line.
void write_ini_matrix(std::vector<std::string>& lines, std::string_view section, const IniMatrix& matrix) {
  lines.push_back(fmt::format("[{}]", section));
  lines.push_back(fmt::format("rows={}", matrix.rows));
  lines.push_back(fmt::format("cols={}", matrix.cols));
  for (std::uint32_t r = 0; r < matrix.rows; ++r) {
    std::string row = fmt::format("row{}=", r);
    for (std::uint32_t c = 0; c < matrix.cols; ++c) {
      if (c > 0) row += ',';
      row += format_ini_number(matrix.values[std::size_t{r} * matrix.cols + c], kMatrixDigits);
    }
    lines.push_back(std::move(row));
  }
  lines.emplace_back();
}

std::array<double, 3> rotation_vector(const std::array<double, 9>& R) {
  const auto at = [&](int r, int c) { return R[static_cast<std::size_t>(r * 3 + c)]; };
  // c is cos(angle) = (trace - 1) / 2, clamped because rounding can push it just outside [-1, 1].
  // d is the antisymmetric part, 2 sin(angle) times the unit axis.
  const double c = std::clamp((at(0, 0) + at(1, 1) + at(2, 2) - 1) * 0.5, -1.0, 1.0);
  const std::array<double, 3> d{at(2, 1) - at(1, 2), at(0, 2) - at(2, 0), at(1, 0) - at(0, 1)};
  // cos(angle) = c and sin(angle) = |d| / 2: atan2 of the two keeps the
  // angle's digits near 0 and near a half turn, where acos(c) loses half
  // of them.
  const double angle = std::atan2(0.5 * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), c);
  // For tiny angles angle / (2 sin angle) is about 1/2, so half of d is the vector; the identity
  // gives (0, 0, 0).
  if (angle < 1e-12) return {0.5 * d[0], 0.5 * d[1], 0.5 * d[2]};
  const double s = std::sin(angle);
  // Near a half turn d = 2 sin(angle) n vanishes and dividing by sin loses
  // every digit, so the axis is read from the symmetric part instead
  // (R = 2 n n^T - I at a half turn): magnitudes from the diagonal, relative
  // signs from the off-diagonal products n_i n_j, and the overall sign from
  // what is left of d. Rotations of a stereo rig never come near this.
  if (std::abs(s) < kNearHalfTurnSine) {
    // The max with 0 guards diagonals that rounding puts slightly below -1.
    std::array<double, 3> n{std::sqrt(std::max(0.0, (at(0, 0) + 1) * 0.5)),
                            std::sqrt(std::max(0.0, (at(1, 1) + 1) * 0.5)),
                            std::sqrt(std::max(0.0, (at(2, 2) + 1) * 0.5))};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0)) return {0, 0, 0};
    // The largest component is taken as positive: it is farthest from zero, so the signs of R_ki +
    // R_ik (= 2 n_k n_i) for the other components are reliable.
    std::size_t k = 0;
    for (std::size_t i = 1; i < 3; ++i)
      if (n[i] > n[k]) k = i;
    for (std::size_t i = 0; i < 3; ++i)
      if (i != k && at(static_cast<int>(k), static_cast<int>(i)) + at(static_cast<int>(i), static_cast<int>(k)) < 0)
        n[i] = -n[i];
    if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] < 0) n = {-n[0], -n[1], -n[2]};
    return {n[0] * angle / length, n[1] * angle / length, n[2] * angle / length};
  }
  // General case, for example R = [0,-1,0; 1,0,0; 0,0,1]: c = 0, d = (0, 0, 2), angle = atan2(1,
  // 0) = pi/2, s = 1, f = pi/4, result (0, 0, pi/2).
  const double f = angle / (2 * s);
  return {d[0] * f, d[1] * f, d[2] * f};
}

std::string write_stereo_calib_ini(const StereoSolution& s, std::uint32_t width, std::uint32_t height,
                                   const std::optional<ValidRoi>& roi) {
  std::vector<std::string> lines;
  const auto number = [](double v) { return format_ini_number(v, kIntrinsicDigits); };
  lines.emplace_back("[META]");
  // The same width and height go into both META keys.
  lines.push_back(fmt::format("image_size={}x{}", width, height));
  lines.push_back(fmt::format("source_single_view_size={}x{}", width, height));
  lines.emplace_back();
  for (const auto& [name, eye] : {std::pair{"LEFT_CAM", s.left}, std::pair{"RIGHT_CAM", s.right}}) {
    lines.push_back(fmt::format("[{}]", name));
    const std::pair<const char*, double> keys[] = {{"fx", eye.fx}, {"fy", eye.fy}, {"cx", eye.cx}, {"cy", eye.cy},
                                                   {"k1", eye.k1}, {"k2", eye.k2}, {"k3", eye.k3}, {"k4", eye.k4}};
    for (const auto& [key, value] : keys) lines.push_back(fmt::format("{}={}", key, number(value)));
    lines.emplace_back();
  }
  const auto r = rotation_vector(s.R);
  lines.emplace_back("[STEREO]");
  // Baseline is |TX| in T's units. RY is written before RX, and CV repeats RY.
  const std::pair<const char*, double> stereo[] = {{"TX", s.T[0]}, {"Baseline", std::abs(s.T[0])},
                                                   {"TY", s.T[1]}, {"TZ", s.T[2]},
                                                   {"RY", r[1]},   {"RX", r[0]},
                                                   {"RZ", r[2]},   {"CV", r[1]}};
  for (const auto& [key, value] : stereo) lines.push_back(fmt::format("{}={}", key, number(value)));
  lines.emplace_back();
  write_ini_matrix(lines, "STEREO_R", {3, 3, {s.R.begin(), s.R.end()}});
  write_ini_matrix(lines, "STEREO_T", {3, 1, {s.T.begin(), s.T.end()}});
  // Without a region, a default-constructed ValidRoi supplies the four valid_roi fields.
  const ValidRoi region = roi.value_or(ValidRoi{});
  lines.emplace_back("[GDC]");
  // mesh_width and mesh_height are grid steps from grid_step, for example 64 for 1920, not point
  // counts; the counts are mesh_num_h and mesh_num_v.
  const std::pair<const char*, std::uint32_t> gdc[] = {
      {"rectified_width", width},
      {"rectified_height", height},
      {"valid_roi_x", region.x},
      {"valid_roi_y", region.y},
      {"valid_roi_width", region.width},
      {"valid_roi_height", region.height},
      {"valid_roi_safety_margin", kValidRoiSafetyMargin},
      {"mesh_width", grid_step(width)},
      {"mesh_height", grid_step(height)},
      {"mesh_num_h", kMeshPointsPerSide},
      {"mesh_num_v", kMeshPointsPerSide},
      {"mesh_physical_row_points", kMeshPhysicalRowPoints},
      {"mesh_point_bytes", kMeshPointBytes},
      {"mesh_table_bytes", kMeshTableBytes},
  };
  for (const auto& [key, value] : gdc) lines.push_back(fmt::format("{}={}", key, value));
  lines.emplace_back();
  write_ini_matrix(lines, "R1", {3, 3, {s.R1.begin(), s.R1.end()}});
  write_ini_matrix(lines, "R2", {3, 3, {s.R2.begin(), s.R2.end()}});
  write_ini_matrix(lines, "P1", {3, 4, {s.P1.begin(), s.P1.end()}});
  write_ini_matrix(lines, "P2", {3, 4, {s.P2.begin(), s.P2.end()}});
  write_ini_matrix(lines, "Q", {4, 4, {s.Q.begin(), s.Q.end()}});
  // Every section ends with a blank line, so joining with LF leaves exactly
  // one LF after the last matrix row.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Splits at LF, and trim removes the CR of CRLF lines. Lines starting with # or ; are skipped, as
// are lines without '=' and key lines before the first section. A value splits at its first '=',
// so it may itself contain '='. A repeated key keeps the last value, and a repeated section merges
// into the one map through operator[].
IniDocument parse_ini_text(std::string_view text) {
  IniDocument document;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      // Trimmed, so "[ LEFT_CAM ]" names section "LEFT_CAM"; "[]" names the empty section.
      current = &document[std::string(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || current == nullptr) continue;
    (*current)[std::string(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
  }
  return document;
}

std::optional<std::string> ini_get(const IniDocument& document, std::string_view section, std::string_view key) {
  const auto found = document.find(std::string(section));
  if (found == document.end()) return std::nullopt;
  // Keys that differ only in case may both be stored; map order decides, so "FX" is found before
  // "fx" because upper-case letters sort first.
  for (const auto& [name, value] : found->second)
    if (equal_ignoring_case(name, key)) return value;
  return std::nullopt;
}

// Accepts ".5" and "5." (one digit in either part is enough) but rejects ".", "1e", "0x1", an
// empty string and any surrounding space, so callers trim first.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view body = text.substr(i);
  for (std::string_view word : {"inf", "infinity", "nan"})
    if (equal_ignoring_case(body, word)) {
      const double magnitude = word == "nan" ? std::nan("") : HUGE_VAL;
      // text is non-empty here because body matched a word; "-nan" yields a NaN with the sign bit
      // set.
      return text.front() == '-' ? -magnitude : magnitude;
    }
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The grammar is checked; strtod_l gives the correctly rounded value, and
  // overflow as infinity, underflow as zero.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

std::expected<double, CalibError> ini_get_f64(const IniDocument& document, std::string_view section,
                                              std::string_view key) {
  const auto value = ini_get(document, section, key);
  if (!value) return std::unexpected(IniMissingKey{std::string(section), std::string(key)});
  const auto number = parse_decimal(*value);
  if (!number) return std::unexpected(IniNotANumber{std::string(section), std::string(key), *value});
  return *number;
}

// Each comma-separated piece is trimmed and parsed, so " 1, 2.5e-3 ,nan" gives {1, 0.0025, NaN}.
// An empty piece, as in "1,,2" or a trailing comma, fails with key "row{row}" and the whole text.
// The count is not checked against cols; the caller must do that.
std::expected<std::vector<double>, CalibError> parse_ini_matrix_row(std::string_view section, std::uint32_t row,
                                                                    std::string_view value) {
  std::vector<double> numbers;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const auto number = parse_decimal(trim(rest.substr(0, comma)));
    if (!number)
      return std::unexpected(IniNotANumber{std::string(section), fmt::format("row{}", row), std::string(value)});
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return numbers;
}

}  // namespace calib
