#include "app/station/config/line_editor.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "app/station/config/toml_depth.h"
#include "base/result.h"

namespace station {
namespace {

// Length in bytes of the white-space character at the start of `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
    if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                       // U+1680
    if (c0 == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
      return 3;                                                                  // U+2000..200A, 2028, 2029, 202F
    }
    if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                       // U+205F
    if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                       // U+3000
  }
  return 0;
}

std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_length(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view leading_space(std::string_view line) { return line.substr(0, line.size() - trim_start(line).size()); }

// A byte-order mark before the first line's header does not hide it (the
// mark itself stays in the text).
std::string_view without_bom(const std::vector<std::string>& lines, std::size_t i) {
  std::string_view line = lines[i];
  if (i == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// What a line is to the table structure. A line beginning with "[" is a
// table header only outside an open array and a multi-line string: the
// pairs of a `joint_limits` written one per line begin with "[" too.
struct LineShape {
  bool header = false;
  bool continued = false;  // begins inside an array or a multi-line string from above
  bool content = false;    // holds more than white space and a comment
  bool ends_open = false;  // an array or a multi-line string goes on below
};

class ShapeScanner {
 public:
  LineShape next(std::string_view line) {
    LineShape shape;
    shape.continued = depth_ > 0 || open_string_ != Open::none;
    shape.header = !shape.continued && trim_start(line).starts_with("[");
    for (std::size_t i = 0; i < line.size(); ++i) {
      const std::string_view rest = line.substr(i);
      if (open_string_ != Open::none) {
        shape.content = true;
        const char quote = open_string_ == Open::basic ? '"' : '\'';
        if (open_string_ == Open::basic && rest.starts_with("\\")) {
          ++i;
        } else if (const std::size_t run = std::min(rest.find_first_not_of(quote), rest.size()); run >= 3) {
          // The string closes at the run's last quote: up to two quotes
          // before the delimiter are its text.
          open_string_ = Open::none;
          i += run - 1;
        }
        continue;
      }
      const char c = line[i];
      if (c == '#') break;
      if (leading_space_length(rest) > 0) continue;
      shape.content = true;
      if (rest.starts_with("\"\"\"")) {
        open_string_ = Open::basic;
        i += 2;
      } else if (rest.starts_with("'''")) {
        open_string_ = Open::literal;
        i += 2;
      } else if (c == '"' || c == '\'') {
        // A one-line string: its brackets and hashes are text.
        for (++i; i < line.size() && line[i] != c; ++i) {
          if (c == '"' && line[i] == '\\') ++i;
        }
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && depth_ > 0) {
        --depth_;
      }
    }
    shape.ends_open = depth_ > 0 || open_string_ != Open::none;
    return shape;
  }

 private:
  enum class Open { none, basic, literal };
  int depth_ = 0;
  Open open_string_ = Open::none;
};

std::vector<LineShape> line_shapes(const std::vector<std::string>& lines) {
  ShapeScanner scanner;
  std::vector<LineShape> shapes;
  shapes.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) shapes.push_back(scanner.next(without_bom(lines, i)));
  return shapes;
}

// One line read on its own by the same TOML reader the configuration is read
// with, so a header or a name is recognised in every spelling the reader
// takes: either quote style, escapes, white space inside the brackets.
// Nothing for a line that does not read as TOML alone.
std::optional<toml::table> read_line_alone(std::string_view line) {
  // The reader recurses once per dotted part; a line of thousands must not
  // exhaust the stack.
  if (nests_deeper_than(line, kMaxConfigNesting)) return std::nullopt;
  try {
    return toml::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The table a header line opens: `[robot]`, `[ 'robot' ] # the arm`,
// `[["movements"]]`, as the path of its key parts.
struct HeaderName {
  bool array = false;
  std::vector<std::string> path;
};

std::optional<HeaderName> header_name(std::string_view line) {
  const std::optional<toml::table> root = read_line_alone(line);
  if (!root) return std::nullopt;
  // A header alone leaves one chain of single keys ending in an empty table
  // (or an array holding one).
  HeaderName header;
  const toml::table* table = &*root;
  while (table->size() == 1) {
    const toml::node* value = nullptr;
    for (auto&& [key, node] : *table) {
      header.path.emplace_back(key.str());
      value = &node;
    }
    if (value == nullptr) return std::nullopt;
    if (const toml::array* array = value->as_array()) {
      const toml::node* first = array->size() == 1 ? array->get(0) : nullptr;
      const toml::table* element = first != nullptr ? first->as_table() : nullptr;
      if (element == nullptr || !element->empty()) return std::nullopt;
      header.array = true;
      return header;
    }
    table = value->as_table();
    if (table == nullptr) return std::nullopt;
  }
  if (!table->empty() || header.path.empty()) return std::nullopt;
  return header;
}

bool is_header(const std::vector<std::string>& lines, const std::vector<LineShape>& shapes, std::size_t i,
               bool array, std::string_view name) {
  if (!shapes[i].header) return false;
  const auto header = header_name(without_bom(lines, i));
  return header && header->array == array && header->path.size() == 1 && header->path.front() == name;
}

// Where `[robot]`'s body starts, or nothing.
std::optional<std::size_t> robot_body_start(const std::vector<std::string>& lines,
                                            const std::vector<LineShape>& shapes) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_header(lines, shapes, i, false, "robot")) return i + 1;
  }
  return std::nullopt;
}

std::size_t body_end(const std::vector<LineShape>& shapes, std::size_t begin) {
  std::size_t end = begin;
  while (end < shapes.size() && !shapes[end].header) ++end;
  return end;
}

// The ending new lines take: the first line's, so a file written with
// "\r\n" does not come back with its ends mixed. "\n" for a text of one
// unterminated line.
std::string_view file_line_ending(std::string_view text) {
  const std::size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

// Replaces the body's first line of `key`, or inserts a new one after the
// body's last key line.
void put_key_line(std::vector<std::string>& lines, LineRange body, std::string_view key, const std::string& value) {
  const std::string key_text = fmt::format("{} = {}", key, value);
  for (std::size_t i = body.begin; i < body.end; ++i) {
    if (line_matches_key(lines[i], key)) {
      lines[i] = fmt::format("{}{}{}", leading_space(lines[i]), key_text, line_ending_of(lines[i]));
      return;
    }
  }
  const std::string_view eol = file_line_ending(lines.front());
  const std::size_t at = table_end_line(lines, body);
  if (at > 0 && line_ending_of(lines[at - 1]).empty()) lines[at - 1] += eol;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), fmt::format("{}{}", key_text, eol));
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

bool line_matches_key(std::string_view line, std::string_view key) {
  const std::string_view rest = trim_start(line);
  return !key.empty() && rest.starts_with(key) && trim_start(rest.substr(key.size())).starts_with("=");
}

std::optional<std::string> movement_name_of_line(std::string_view line) {
  // Only a line that reads as `name = ...` on its own is worth the reader.
  const std::string_view rest = trim_start(line);
  if (!rest.starts_with("name") && !rest.starts_with("\"") && !rest.starts_with("'")) return std::nullopt;
  const std::optional<toml::table> root = read_line_alone(line);
  if (!root || root->size() != 1) return std::nullopt;
  const toml::node* name = root->get("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string()->get();
}

std::optional<LineRange> find_movement_group_lines(const std::vector<std::string>& lines, std::string_view group) {
  const std::vector<LineShape> shapes = line_shapes(lines);
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_header(lines, shapes, i, true, "movements")) {
      ++i;
      continue;
    }
    const LineRange body{i + 1, body_end(shapes, i + 1)};
    for (std::size_t j = body.begin; j < body.end; ++j) {
      if (shapes[j].continued) continue;  // text of a value begun above
      if (auto name = movement_name_of_line(lines[j])) {
        if (*name == group) return body;
        break;
      }
    }
    i = body.end;
  }
  return std::nullopt;
}

std::size_t table_end_line(const std::vector<std::string>& lines, LineRange body) {
  const std::vector<LineShape> shapes = line_shapes(lines);
  for (std::size_t i = body.end; i > body.begin; --i) {
    const LineShape& shape = shapes[i - 1];
    if (shape.content && !shape.ends_open && !shape.header) return i;
  }
  return body.begin;
}

std::string_view line_ending_of(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

std::string format_joint_counts(const JointCounts& counts) {
  return fmt::format("[{}, {}, {}, {}, {}, {}]", counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
}

std::expected<std::string, StationConfigError> replace_movement_key_line(std::string_view text,
                                                                         std::string_view path_label,
                                                                         std::string_view group, std::string_view key,
                                                                         const JointCounts& counts) {
  std::vector<std::string> lines = split_lines(text);
  const auto body = find_movement_group_lines(lines, group);
  if (!body) {
    return std::unexpected(config_failure(
        config_error::MovementLinesNotFound{std::string(group), std::string(path_label), std::string(key)}));
  }
  put_key_line(lines, *body, key, format_joint_counts(counts));
  return join_lines(lines);
}

std::expected<std::string, StationConfigError> remove_movement_key_line(std::string_view text,
                                                                        std::string_view path_label,
                                                                        std::string_view group, std::string_view key) {
  std::vector<std::string> lines = split_lines(text);
  const auto body = find_movement_group_lines(lines, group);
  if (!body) {
    return std::unexpected(config_failure(
        config_error::MovementLinesNotFound{std::string(group), std::string(path_label), std::string(key)}));
  }
  for (std::size_t i = body->begin; i < body->end; ++i) {
    if (line_matches_key(lines[i], key)) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      return join_lines(lines);
    }
  }
  return std::unexpected(config_failure(config_error::PoseWithoutCounts{std::string(group), std::string(key)}));
}

std::expected<std::string, StationConfigError> set_robot_key_line(std::string_view text, std::string_view path_label,
                                                                  std::string_view key, std::int64_t value) {
  std::vector<std::string> lines = split_lines(text);
  const std::vector<LineShape> shapes = line_shapes(lines);
  const auto begin = robot_body_start(lines, shapes);
  if (!begin) {
    return std::unexpected(
        config_failure(config_error::RobotTableNotFound{std::string(path_label), std::string(key)}));
  }
  put_key_line(lines, LineRange{*begin, body_end(shapes, *begin)}, key, fmt::format("{}", value));
  return join_lines(lines);
}

std::string movement_group_block(std::string_view group,
                                 const std::vector<std::pair<std::string, JointCounts>>& poses) {
  std::string block = fmt::format("\n[[movements]]\nname = \"{}\"\n", group);
  for (const auto& [name, counts] : poses) block += fmt::format("{} = {}\n", name, format_joint_counts(counts));
  return block;
}

std::string append_movement_block(std::string_view text, std::string_view block) {
  const std::string_view eol = file_line_ending(text);
  std::string out(text);
  if (!out.empty() && !out.ends_with("\n")) out += eol;
  for (const char c : block) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace station
