#pragma once
// Edits of the configuration's text, line by line. The document is never
// written back through a TOML library: every line an edit does not touch is
// reproduced byte for byte, with its comments, spacing and line ending.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/station/config/station_config.h"
#include "app/station/config/station_config_error.h"

namespace station {

// The text cut after every line feed; each line keeps "\n" or "\r\n", the
// last has none when the text does not end with a line feed. An empty text
// is one empty line.
std::vector<std::string> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

// Unicode white space, as the line rules count it.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);

// `key`, optional white space, then "=": indentation allowed; a longer key,
// a comment or a quoted key does not match.
bool line_matches_key(std::string_view line, std::string_view key);

// Lines [begin, end) of a table's body.
struct LineRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// The body of the first [[movements]] group whose name line names `group`.
// A body ends at the next table header of any kind, so a table placed after
// the last group never counts as part of it. A header is a line beginning
// with "[" outside an open array or multi-line string, and may carry a
// comment; its name is read as the TOML reader reads it (`[[ "movements" ]]`
// and `['robot']` name the same tables as `[[movements]]` and `[robot]`).
std::optional<LineRange> find_movement_group_lines(const std::vector<std::string>& lines, std::string_view group);

// The name a `name = ...` line declares, read as the TOML reader reads the
// line: either quote style, escapes decoded; nothing for a line that does
// not read as TOML on its own.
std::optional<std::string> movement_name_of_line(std::string_view line);

// Where a new key line of the body goes: after its last key line, so trailing
// blank lines, comments and the next header stay below it.
std::size_t table_end_line(const std::vector<std::string>& lines, LineRange body);

// "\r\n", "\n" or "".
std::string_view line_ending_of(std::string_view line);

// "[a, b, c, d, e, f]"
std::string format_joint_counts(const JointCounts& counts);

// `path_label` names the file in the errors.
std::expected<std::string, StationConfigError> replace_movement_key_line(std::string_view text,
                                                                         std::string_view path_label,
                                                                         std::string_view group, std::string_view key,
                                                                         const JointCounts& counts);
std::expected<std::string, StationConfigError> remove_movement_key_line(std::string_view text,
                                                                        std::string_view path_label,
                                                                        std::string_view group, std::string_view key);
std::expected<std::string, StationConfigError> set_robot_key_line(std::string_view text, std::string_view path_label,
                                                                  std::string_view key, std::int64_t value);

// "\n[[movements]]\nname = \"{}\"\n" and one "{} = {}\n" line per pose.
std::string movement_group_block(std::string_view group,
                                 const std::vector<std::pair<std::string, JointCounts>>& poses);

// The text, a line ending when it lacks a final one, then the block. Lines
// an edit adds, here and in the key edits above, end as the file's first
// line does: "\r\n" in a file written with it, else "\n".
std::string append_movement_block(std::string_view text, std::string_view block);

}  // namespace station
