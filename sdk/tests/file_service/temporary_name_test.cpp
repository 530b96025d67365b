// The names of the temporaries the SDK writes beside a caller's file: in the
// file's folder, with the random part that makes them the call's own, and
// within the folder's name limit whenever the file's own name is.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>

#include "sys/temporary_name.h"
#include "temp_folder.h"

namespace {

using kvz::sys::temporary_name;

class TemporaryName : public TempFolderTest {};

bool is_random_part(const std::string& text) {
  if (text.size() != 12) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The shortened name ends on a whole character: "é" is two bytes, so a name
// of "x" and 127 of them (255 bytes) leaves room for 238 bytes beside ".tmp-"
// and twelve random characters, of which whole characters take 237.
TEST_F(TemporaryName, FitsTheFoldersLimitWheneverTheNameDoes) {
  std::string accented = "x";
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";
  const struct {
    const char* label;
    std::string name;
    const char* marker;
    std::string kept;  // the part of the name the temporary starts with
  } cases[] = {
      {"short", "stereo_calib.ini", ".tmp", "stereo_calib.ini"},
      {"room to spare", std::string(231, 'c'), ".tar.gz.tmp", std::string(231, 'c')},
      {"one byte too many", std::string(232, 'c'), ".tar.gz.tmp", std::string(231, 'c')},
      {"at the limit", std::string(NAME_MAX, 'c'), ".tar.gz.tmp", std::string(231, 'c')},
      {"at the limit, INI", std::string(NAME_MAX, 'c'), ".tmp", std::string(238, 'c')},
      {"two-byte characters", accented, ".tmp", accented.substr(0, 237)},
      // The folder cannot hold the file itself: its temporary is refused too.
      {"past the limit", std::string(NAME_MAX + 1, 'c'), ".tmp", std::string(NAME_MAX + 1, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = temporary_name(folder_ + "/" + c.name, c.marker);
    const std::string prefix = folder_ + "/" + c.kept + c.marker + "-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(is_random_part(name.substr(prefix.size()))) << name;
    if (c.name.size() <= NAME_MAX) {
      EXPECT_LE(name.size() - folder_.size() - 1, std::size_t{NAME_MAX});
    }
  }
}

}  // namespace
