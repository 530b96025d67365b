// Writing the extracted stereo_calib.ini: atomic replacement, a temporary of
// its own beside the path, and the old file kept on every failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "calibration/extracted_ini.h"
#include "temp_folder.h"

namespace {

using kvz::calibration::write_extracted_ini;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string read(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class ExtractedIni : public TempFolderTest {
 protected:
  std::string path() const { return folder_ + "/stereo_calib.ini"; }
};

const std::string kNew = "[P1]\nrows=3\n[Q]\nrows=4\n";

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(ExtractedIni, ReplacesAnEarlierFileAndLeavesNoTemporary) {
  std::ofstream(path()) << "old";
  ASSERT_TRUE(write_extracted_ini(path(), bytes_of(kNew)));
  EXPECT_EQ(read(path()), kNew);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"stereo_calib.ini"});
}

// A write killed before its rename leaves its temporary; what is already
// beside the path, a file or a link, neither blocks the next write nor is
// touched by it.
TEST_F(ExtractedIni, NamesAlreadyTakenBesideThePathDoNotBlockAWrite) {
  const std::string target = folder_ + "/elsewhere";
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a file", [&] { std::ofstream(path() + ".tmp") << "someone else's"; }},
      {"a link", [&] { ASSERT_EQ(::symlink(target.c_str(), (path() + ".tmp").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path() + ".tmp");
    std::ofstream(path()) << "old";
    c.leave();
    auto result = write_extracted_ini(path(), bytes_of(kNew));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read(path()), kNew);
    EXPECT_EQ(names_in(folder_), (std::set<std::string>{"stereo_calib.ini", "stereo_calib.ini.tmp"}));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(path() + ".tmp"));
}

TEST_F(ExtractedIni, BytesWithoutTheRequiredSectionsKeepTheOldFile) {
  std::ofstream(path()) << "old";
  auto result = write_extracted_ini(path(), bytes_of("[P1]\n"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, KVZ_STATUS_PROTOCOL_ERROR);
  EXPECT_EQ(result.error().text, "extracted stereo_calib.ini lacks the [P1]/[Q] sections the SDK requires");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"stereo_calib.ini"});
  EXPECT_EQ(read(path()), "old");
}

TEST_F(ExtractedIni, RenameFailureRemovesTheTemporary) {
  // A non-empty directory at the path cannot be renamed over.
  std::filesystem::create_directories(path() + "/inside");
  auto result = write_extracted_ini(path(), bytes_of(kNew));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, KVZ_STATUS_IO_ERROR);
  EXPECT_EQ(result.error().text, "cannot move the extracted INI to " + path());
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"stereo_calib.ini"});
  EXPECT_TRUE(std::filesystem::is_directory(path() + "/inside"));
}

}  // namespace
