/*
 * Splits a path on '/' into components, dropping empty and "." pieces so that trailing separators
 * and dots do not hide the last name. with_extension swaps the part after the last dot.
 */
#include "app/shell/path_names.h"

#include <vector>

namespace shell {

std::optional<PathSplit> split_file_name(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> components;
  bool leading_dot = false;
  std::size_t start = 0;
  // The <= lets the empty piece after a trailing '/' be visited. The loop ends once start steps
  // past the size.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    // Only a "." at the very start is remembered: "./a/b" keeps parent "./a", while "a/./b" gets
    // parent "a".
    if (piece == "." && start == 0) leading_dot = true;
    if (!piece.empty() && piece != ".") components.push_back(piece);
    start = end + 1;
  }
  // "./" alone, "/", "" and anything ending in ".." name no file.
  if (components.empty() || components.back() == "..") return std::nullopt;

  PathSplit split;
  split.file_name = std::string(components.back());
  components.pop_back();
  // "/x" gives parent "/". The separator test below avoids a double slash, so "/a/x" gives "/a".
  if (absolute) split.parent = "/";
  else if (leading_dot) split.parent = ".";
  for (const std::string_view component : components) {
    if (!split.parent.empty() && split.parent.back() != '/') split.parent += '/';
    split.parent += component;
  }
  return split;
}

std::string with_extension(std::string_view file_name, std::string_view extension) {
  const std::size_t dot = file_name.rfind('.');
  // Only the last extension is replaced: "x.tar.gz" with "zip" gives "x.tar.zip".
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  std::string result(stem);
  result += '.';
  result += extension;
  return result;
}

}  // namespace shell
