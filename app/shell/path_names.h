#pragma once
// Path pieces read the way users type paths: a trailing "/" or "." does not
// hide the file name, and ".." is never a file name. std::filesystem reads
// "dir/" as having an empty file name, which would turn "save to dir/" into a
// confusing "no file name" instead of the user's intent.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct PathSplit {
  // The directory part, without its trailing separator; "" for a bare name,
  // "/" for a name in the root.
  std::string parent;
  std::string file_name;
};

// The last component when it is a normal name (not "..", "." or a root).
std::optional<PathSplit> split_file_name(std::string_view path);

// The file name with its extension replaced: the extension is what follows
// the last "." when that dot is not the name's first character ("a.json" and
// "a.txt" both give "a.{extension}", "a" and ".profile" get ".{extension}"
// appended, "a." gives "a.{extension}").
std::string with_extension(std::string_view file_name, std::string_view extension);

}  // namespace shell
