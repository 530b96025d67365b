#pragma once
// Reading the configuration file into its raw records. The schema layer over
// the parsed TOML document is ours, so the texts that name the schema's keys
// and records ("missing field `{}`", "duplicate field `{}`", ...) are too.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "app/station/config/raw_config.h"
#include "app/station/config/station_config_error.h"

namespace station {

// No station configuration comes near this; a larger "file" is a mistake
// (a device, a log) and must not exhaust memory.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

struct ConfigFileContents {
  std::string text;
  mode_t mode = 0;  // permission bits of the file read
};

// Opens without blocking (a FIFO never hangs the caller), requires a regular
// file no larger than kMaxConfigBytes and valid UTF-8. Failures: ReadFailed.
std::expected<ConfigFileContents, StationConfigError> read_config_file(const std::filesystem::path& path);
std::expected<std::string, StationConfigError> read_config_text(const std::filesystem::path& path);

// The parsed document next to its records: the write-back needs where each
// value stands in the text and what every value was before an edit.
struct StationDocument {
  toml::table root;
  RawStationConfig config;
};

// `path_label` names the file in the InvalidToml text.
std::expected<StationDocument, StationConfigError> parse_station_document(std::string_view text,
                                                                          std::string_view path_label);

std::expected<RawStationConfig, StationConfigError> parse_station_config_text(std::string_view text,
                                                                              std::string_view path_label);

// "string", "integer", "float", "boolean", "datetime", "array" or "table"
// (an inline table counts as a table).
std::string_view toml_type_name(const toml::node& node);

}  // namespace station
