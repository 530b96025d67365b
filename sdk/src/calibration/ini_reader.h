// The SDK's own reader of stereo_calib.ini and the typed lookups the
// calibration loaders use. Every failure is a text; the loaders turn it into
// PROTOCOL_ERROR at the boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvz::calibration {

// Section name to key to value text, both ordered byte-wise, case-sensitive.
using IniMap = std::map<std::string, std::map<std::string, std::string>>;

template <class T>
using IniResult = std::expected<T, std::string>;

// Parses the text of an INI file. Never fails: what it cannot read it skips.
IniMap parse_ini(std::string_view text);

// Reads and parses a file; "cannot open calibration INI: <path>".
IniResult<IniMap> read_ini_file(const std::string& path);

IniResult<std::string> ini_text(const IniMap& ini, const std::string& section, const std::string& key);
// One finite number, the whole text consumed ("stod" or "invalid [s] k").
IniResult<double> ini_real(const IniMap& ini, const std::string& section, const std::string& key);
// A whole number from 1 to 4,294,967,295.
IniResult<uint32_t> ini_positive_integer(const IniMap& ini, const std::string& section, const std::string& key);

struct CameraBlock {
  double matrix[9];
  double distortion[4];
};
IniResult<CameraBlock> ini_camera_block(const IniMap& ini, const std::string& section);

// The "rows"/"cols"/"row<r>" matrix of a section, row-major.
IniResult<std::vector<double>> ini_matrix(const IniMap& ini, const std::string& section, uint32_t rows,
                                          uint32_t cols);

// Converts one trimmed piece the way the standard decimal conversion does:
// "stod" when no number starts it or it is out of range; `invalid_text`
// when characters remain or it is not finite.
IniResult<double> parse_real(std::string_view text, const std::string& invalid_text);

std::string_view trim_white(std::string_view text);

}  // namespace kvz::calibration
