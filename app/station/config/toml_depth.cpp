#include "app/station/config/toml_depth.h"

#include <vector>

namespace station {
namespace {

// Skips a string starting at `at` (a quote), returning the index after it.
// Basic strings honour backslash escapes; single-line strings end at a line
// feed when unterminated, so a broken line does not swallow the rest.
std::size_t skip_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool multi_line = text.substr(at, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  std::size_t i = at + (multi_line ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && quote == '"') {
      i += 2;
      continue;
    }
    if (c == '\n' && !multi_line) return i;
    if (c == quote) {
      if (!multi_line) return i + 1;
      if (text.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
        i += 3;
        while (i < text.size() && text[i] == quote) ++i;  // up to two quotes may close the content
        return i;
      }
    }
    ++i;
  }
  return i;
}

std::size_t skip_comment(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool nests_deeper_than(std::string_view text, std::size_t bound) {
  struct Container {
    char open;
    std::size_t depth;  // of the array or inline table itself
  };
  std::vector<Container> open;
  std::size_t header = 0;    // levels of the current table header
  std::size_t base = 0;      // where the key being read starts
  std::size_t segments = 1;  // of the key being read
  std::size_t current = 0;   // of the value being read
  bool in_key = true;
  bool line_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      if (open.empty()) {
        in_key = true;
        base = header;
        segments = 1;
      }
      line_start = true;
      ++i;
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '#') {
      i = skip_comment(text, i);
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(text, i);
      line_start = false;
      continue;
    }
    if (line_start && open.empty() && c == '[') {
      // A table header: "[a.b]" or "[[a.b]]".
      std::size_t dots = 0;
      ++i;
      while (i < text.size() && text[i] != ']' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\'') {
          i = skip_string(text, i);
          continue;
        }
        if (text[i] == '.') ++dots;
        ++i;
      }
      header = dots + 1;
      if (header > bound) return true;
      base = header;
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    line_start = false;
    if (in_key) {
      if (c == '.') {
        if (base + ++segments > bound) return true;
      } else if (c == '=') {
        in_key = false;
        current = base + segments;
        if (current > bound) return true;
      } else if (c == '}' && !open.empty()) {  // an empty inline table
        current = open.back().depth;
        open.pop_back();
        in_key = false;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back({c, current});
      if (c == '{') {
        in_key = true;
        base = current;
        segments = 1;
      } else {
        ++current;
        if (current > bound) return true;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      current = open.back().depth;
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      if (open.back().open == '{') {
        in_key = true;
        base = open.back().depth;
        segments = 1;
      } else {
        current = open.back().depth + 1;
      }
    }
    ++i;
  }
  return false;
}

}  // namespace station
