// Writing the extracted stereo_calib.ini: atomic replacement, exclusive
// temporaries, and the old file kept on every failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST_F(ExtractedIni, ReplacesAnEarlierFileAndLeavesNoTemporary) {
  std::ofstream(path()) << "old";
  ASSERT_TRUE(write_extracted_ini(path(), bytes_of(kNew)));
  EXPECT_EQ(read(path()), kNew);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(ExtractedIni, FailuresKeepTheOldFile) {
  std::ofstream(path()) << "old";
  const auto fails = [&](const std::string& content, kvz_status status, const std::string& text) {
    auto result = write_extracted_ini(path(), bytes_of(content));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, status);
    EXPECT_EQ(result.error().text, text);
    EXPECT_EQ(read(path()), "old");
  };
  {
    SCOPED_TRACE("without [Q]");
    fails("[P1]\n", KVZ_STATUS_PROTOCOL_ERROR, "extracted stereo_calib.ini lacks the [P1]/[Q] sections the SDK requires");
  }
  {
    SCOPED_TRACE("a temporary of that name already exists: it is not ours to remove");
    std::ofstream(path() + ".tmp") << "someone else's";
    fails(kNew, KVZ_STATUS_IO_ERROR, "cannot create " + path() + ".tmp");
    EXPECT_EQ(read(path() + ".tmp"), "someone else's");
    std::filesystem::remove(path() + ".tmp");
  }
  {
    SCOPED_TRACE("the temporary's name is a link");
    const std::string target = folder_ + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (path() + ".tmp").c_str()), 0);
    fails(kNew, KVZ_STATUS_IO_ERROR, "cannot create " + path() + ".tmp");
    EXPECT_FALSE(std::filesystem::exists(target));
    std::filesystem::remove(path() + ".tmp");
  }
}

TEST_F(ExtractedIni, RenameFailureRemovesTheTemporary) {
  // A non-empty directory at the path cannot be renamed over.
  std::filesystem::create_directories(path() + "/inside");
  auto result = write_extracted_ini(path(), bytes_of(kNew));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, KVZ_STATUS_IO_ERROR);
  EXPECT_EQ(result.error().text, "cannot move the extracted INI to " + path());
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(path() + "/inside"));
}

}  // namespace
