#pragma once
// stereo_calib.ini: the writer of the package file and the reader the
// package check uses. The board and the camera SDK read the same file with
// their own readers, so the layout here binds every writer.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calib/error.h"
#include "calib/mesh.h"
#include "calib/solve.h"

namespace calib {

struct IniMatrix {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::vector<double> values;  // row-major
};

// Section name to key to value, both in byte order.
using IniDocument = std::map<std::string, std::map<std::string, std::string>>;

// C's "%.{P}g", except that every NaN is written "nan".
std::string format_ini_number(double value, unsigned significant_digits);

// "[name]", "rows=", "cols=", one "row{i}=" line per row, then a blank line.
void write_ini_matrix(std::vector<std::string>& lines, std::string_view section, const IniMatrix& matrix);

// The rotation vector (rx, ry, rz) of a rotation matrix, radians.
std::array<double, 3> rotation_vector(const std::array<double, 9>& R);

// The whole file: twelve sections in their fixed order, LF line ends.
std::string write_stereo_calib_ini(const StereoSolution& solution, std::uint32_t width, std::uint32_t height,
                                   const std::optional<ValidRoi>& roi);

IniDocument parse_ini_text(std::string_view text);
// Exact section name; key compared ignoring ASCII case, first in byte order.
std::optional<std::string> ini_get(const IniDocument& document, std::string_view section, std::string_view key);
std::expected<double, CalibError> ini_get_f64(const IniDocument& document, std::string_view section,
                                              std::string_view key);
std::expected<std::vector<double>, CalibError> parse_ini_matrix_row(std::string_view section, std::uint32_t row,
                                                                    std::string_view value);

// A decimal number (sign, digits, fraction, exponent) or inf, infinity, nan
// in any case; nothing else may remain.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace calib
