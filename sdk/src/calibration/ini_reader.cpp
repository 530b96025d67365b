/*
 * Turns the text of stereo_calib.ini into a two-level map once, then answers typed lookups from
 * that map. read_ini_file reads the whole file and hands it to parse_ini. Each lookup goes through
 * ini_text, and the numeric readers add parse_real on top, which converts with a C locale made
 * once and shared by every call. ini_camera_block and ini_matrix are built from these readers.
 * Every reader stops at the first failure and returns its text.
 */
#include "calibration/ini_reader.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

namespace kvz::calibration {
namespace {

constexpr std::string_view kWhite = " \t\n\v\f\r";

// The application that loads these files runs under the desktop's locale,
// whose decimal separator may be a comma; the files always use a point.
locale_t c_numbers() {
  // Made on first use and kept for the whole process. If it cannot be made, no number could be
  // read independently of the locale, so the process stops here rather than misreading "0.5".
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) {
    std::fputs("kvz: cannot make the C locale for reading numbers\n", stderr);
    std::abort();
  }
  return locale;
}

std::string lookup_failure(const std::string& section, const std::string& key) {
  return "missing [" + section + "] " + key;
}

}  // namespace

// Input that is all white space, or empty, gives an empty view. For example, "  fx = 1 \r" becomes
// "fx = 1", which also strips the carriage return left by CRLF files.
std::string_view trim_white(std::string_view text) {
  const size_t begin = text.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kWhite);
  return text.substr(begin, end - begin + 1);
}

// Lines are split on '\n' only. A last line without a newline is still read. A key line before the
// first header, or under an empty header such as "[ ]", is dropped. A repeated key keeps its last
// value, and a repeated section header merges into the same section.
IniMap parse_ini(std::string_view text) {
  IniMap ini;
  std::string section;
  while (!text.empty()) {
    const size_t line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
    line = trim_white(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(trim_white(line.substr(1, line.size() - 2)));
      continue;
    }
    // Only the first '=' splits the line, so "a = b=c" stores key "a" with value "b=c". A line
    // with no '=' is skipped.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || section.empty()) continue;
    ini[section][std::string(trim_white(line.substr(0, equals)))] = std::string(trim_white(line.substr(equals + 1)));
  }
  return ini;
}

IniResult<IniMap> read_ini_file(const std::string& path) {
  // Binary mode passes the bytes through unchanged; the '\r' of CRLF lines is removed later by
  // trim_white.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open calibration INI: " + path);
  std::ostringstream contents;
  contents << file.rdbuf();
  return parse_ini(contents.view());
}

// A missing section and a missing key give different texts, so an error names which one was
// absent.
IniResult<std::string> ini_text(const IniMap& ini, const std::string& section, const std::string& key) {
  const auto found_section = ini.find(section);
  if (found_section == ini.end()) return std::unexpected("missing [" + section + "] section");
  const auto found_key = found_section->second.find(key);
  if (found_key == found_section->second.end()) return std::unexpected(lookup_failure(section, key));
  return found_key->second;
}

// The piece is copied so that strtod_l sees a terminated string. errno is cleared first so that
// ERANGE can only come from this call. For example, "1e999" gives "stod", "1.5x" and "inf" give
// invalid_text, and "" gives "stod" because nothing is consumed.
IniResult<double> parse_real(std::string_view text, const std::string& invalid_text) {
  const std::string piece(text);
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, c_numbers());
  if (end == begin || errno == ERANGE) return std::unexpected(std::string("stod"));
  if (*end != '\0' || !std::isfinite(value)) return std::unexpected(invalid_text);
  return value;
}

IniResult<double> ini_real(const IniMap& ini, const std::string& section, const std::string& key) {
  auto text = ini_text(ini, section, key);
  if (!text) return std::unexpected(text.error());
  return parse_real(*text, "invalid [" + section + "] " + key);
}

IniResult<uint32_t> ini_positive_integer(const IniMap& ini, const std::string& section, const std::string& key) {
  auto value = ini_real(ini, section, key);
  if (!value) return std::unexpected(value.error());
  // Accepts "1e3" as 1000 but refuses "2.5", "0" and "-4". The upper bound keeps the cast to
  // uint32_t in range.
  if (*value < 1 || *value > 4294967295.0 || std::floor(*value) != *value) {
    return std::unexpected("invalid positive integer [" + section + "] " + key);
  }
  return static_cast<uint32_t>(*value);
}

// Keys are read in the order fx, cx, fy, cy, k1 to k4, and the first missing or bad one stops the
// read. The matrix is row-major [[fx,0,cx],[0,fy,cy],[0,0,1]], so fx sits at index 0 and fy at
// index 4.
IniResult<CameraBlock> ini_camera_block(const IniMap& ini, const std::string& section) {
  double read[8];
  const char* const keys[] = {"fx", "cx", "fy", "cy", "k1", "k2", "k3", "k4"};
  for (size_t i = 0; i < 8; ++i) {
    auto value = ini_real(ini, section, keys[i]);
    if (!value) return std::unexpected(value.error());
    read[i] = *value;
  }
  const auto [fx, cx, fy, cy] = std::tuple{read[0], read[1], read[2], read[3]};
  return CameraBlock{{fx, 0, cx, 0, fy, cy, 0, 0, 1}, {read[4], read[5], read[6], read[7]}};
}

IniResult<std::vector<double>> ini_matrix(const IniMap& ini, const std::string& section, uint32_t rows,
                                          uint32_t cols) {
  const std::string shape_text = "[" + section + "] has wrong matrix shape";
  // Rows are checked before cols. Either count can fail as a missing key or as a bad integer
  // before the shape itself is compared.
  auto stored_rows = ini_positive_integer(ini, section, "rows");
  if (!stored_rows) return std::unexpected(stored_rows.error());
  if (*stored_rows != rows) return std::unexpected(shape_text);
  auto stored_cols = ini_positive_integer(ini, section, "cols");
  if (!stored_cols) return std::unexpected(stored_cols.error());
  if (*stored_cols != cols) return std::unexpected(shape_text);

  const std::string invalid_text = "invalid [" + section + "] matrix value";
  const std::string length_text = "[" + section + "] row has wrong length";
  std::vector<double> values;
  values.reserve(size_t{rows} * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    // Row keys run from "row0" to "row<rows-1>"; extra row keys in the section are ignored.
    auto row = ini_text(ini, section, "row" + std::to_string(r));
    if (!row) return std::unexpected(row.error());
    // Pieces are split as a stream reader splits at a delimiter: a comma at
    // the very end adds no piece, an empty piece between commas is read.
    std::string_view rest = *row;
    uint32_t count = 0;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // The check comes before parsing, so a row with one piece too many fails on that extra
      // piece. With cols 3, "1,2,3," reads three values and passes, "1,,3" fails with "stod", and
      // "1,2" fails the check after the loop.
      if (count == cols) return std::unexpected(length_text);
      auto value = parse_real(trim_white(piece), invalid_text);
      if (!value) return std::unexpected(value.error());
      values.push_back(*value);
      ++count;
    }
    if (count != cols) return std::unexpected(length_text);
  }
  return values;
}

}  // namespace kvz::calibration
