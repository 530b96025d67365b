// The calibration archive readers: archives made by GNU tar and gzip at test
// time, and hand-built tar headers for the walk's edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calibration/archive.h"
#include "temp_folder.h"

namespace {

using kvz::calibration::find_stereo_calib_ini;
using kvz::calibration::read_gzip_file;

// Every refused walk case below expects this one text, so a short buffer, a bad size field and an
// absent member all read alike to the caller.
constexpr const char* kNoIni = "calibration archive does not contain stereo_calib.ini";

class CalibrationArchive : public TempFolderTest {
 protected:

  // Runs the command from inside folder_, so relative names land there; a non-zero exit records a
  // fatal failure naming the command, though ASSERT only returns from run itself.
  void run(const std::string& command) { ASSERT_EQ(std::system(("cd " + folder_ + " && " + command).c_str()), 0) << command; }

};

// Copies the bytes into a string so EXPECT_EQ compares and prints them as text.
std::string as_text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The ini sits two folders deep; the gzip archive stores notes.txt before it and the plain tar
// after it, and read_gzip_file must hand the uncompressed tar back unchanged for the walk.
TEST_F(CalibrationArchive, GnuTarArchivesAreFound) {
  // The C++ escape leaves \n for the shell's printf, so the file holds two real lines.
  run("mkdir -p in/calib/sub && printf '[P1]\\n[Q]\\n' > in/calib/sub/stereo_calib.ini && echo other > in/notes.txt");
  run("tar -C in -czf nested.tar.gz notes.txt calib && tar -C in -cf plain.tar calib notes.txt");
  for (const char* name : {"nested.tar.gz", "plain.tar"}) {
    SCOPED_TRACE(name);
    auto bytes = read_gzip_file(folder_ + "/" + name);
    ASSERT_TRUE(bytes) << bytes.error().text;
    auto ini = find_stereo_calib_ini(*bytes);
    ASSERT_TRUE(ini) << ini.error().text;
    EXPECT_EQ(as_text(*ini), "[P1]\n[Q]\n");
  }
}

TEST_F(CalibrationArchive, GzipReaderBoundsAndDamage) {
  // 33554432 bytes is exactly 32 MiB, the largest output allowed; bomb.gz holds one byte more.
  run("head -c 33554432 /dev/zero | gzip > limit.gz && head -c 33554433 /dev/zero | gzip > bomb.gz");
  // Random data barely compresses, so the first 60000 bytes of whole.gz end inside the compressed
  // stream, with no trailer.
  run("head -c 200000 /dev/urandom | gzip > whole.gz && head -c 60000 whole.gz > cut.gz");
  auto limit = read_gzip_file(folder_ + "/limit.gz");
  ASSERT_TRUE(limit) << limit.error().text;
  // The limit is inclusive: all 33554432 bytes come back.
  EXPECT_EQ(limit->size(), kvz::calibration::kArchiveLimitBytes);
  auto bomb = read_gzip_file(folder_ + "/bomb.gz");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().status, KVZ_STATUS_PROTOCOL_ERROR);
  EXPECT_EQ(bomb.error().text, "calibration archive is larger than the 32 MiB safety limit");
  auto cut = read_gzip_file(folder_ + "/cut.gz");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, KVZ_STATUS_PROTOCOL_ERROR);
  EXPECT_EQ(cut.error().text, "downloaded calibration archive is not valid gzip data");
  auto missing = read_gzip_file(folder_ + "/absent.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, KVZ_STATUS_IO_ERROR);
  EXPECT_EQ(missing.error().text, "cannot open downloaded calibration archive: " + folder_ + "/absent.gz");
}

TEST_F(CalibrationArchive, GzipReaderKeepsEveryByteWhateverTheTrailerAnnounces) {
  // Sizes just off the buffer's doublings, gzip and plain, and a high
  // ratio. Two members: the trailer announces only the last one's size, so
  // the buffer must grow past it.
  run("head -c 4095 /dev/urandom > small.bin && head -c 3000017 /dev/urandom > large.bin");
  // two.gz joins two gzip members; two holds the same bytes uncompressed, in the same order.
  run("gzip -k small.bin && gzip -k large.bin && cat large.bin.gz small.bin.gz > two.gz && cat large.bin small.bin > two");
  // 70000 zeros shrink to a tiny file, a ratio far above that of the random data.
  run("head -c 70000 /dev/zero | gzip > zeros.gz && head -c 70000 /dev/zero > zeros");
  // Each case pairs a file for read_gzip_file with the plain file its output must equal; large.bin
  // against itself shows that input which is not gzip comes back unchanged.
  const struct {
    const char* archive;
    const char* plain;
  } cases[] = {{"small.bin.gz", "small.bin"}, {"large.bin.gz", "large.bin"}, {"large.bin", "large.bin"},
               {"two.gz", "two"},             {"zeros.gz", "zeros"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    std::ifstream in(folder_ + "/" + c.plain, std::ios::binary);
    const std::vector<uint8_t> expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto bytes = read_gzip_file(folder_ + "/" + c.archive);
    ASSERT_TRUE(bytes) << bytes.error().text;
    // Compares with == so a mismatch prints only the two sizes, not megabytes of bytes.
    EXPECT_TRUE(*bytes == expected) << bytes->size() << " of " << expected.size() << " bytes";
  }
}

// One member: a 512-byte header with name, octal size field and type, then
// its data padded to whole blocks.
void add_member(std::vector<uint8_t>& tar, const std::string& name, const std::string& data, char type = '0',
                const char* size_field = nullptr) {
  // The header starts all zero, so the name stays NUL-terminated and no checksum or magic is
  // written; the cases that expect a find show the walk accepts headers without them.
  std::vector<uint8_t> header(512, 0);
  std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 100));
  char size[13];
  // Eleven octal digits and a NUL fill the 12-byte field at offset 124; 700 bytes gives
  // 00000001274.
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
  // An override is copied for exactly 12 bytes, so it must supply that many; "0000000000093"
  // contributes only 000000000009.
  std::memcpy(header.data() + 124, size_field != nullptr ? size_field : size, 12);
  header[156] = static_cast<uint8_t>(type);
  tar.insert(tar.end(), header.begin(), header.end());
  tar.insert(tar.end(), data.begin(), data.end());
  // Rounds up to whole 512-byte blocks: a header plus 700 bytes, 1212, becomes 1536.
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

TEST(CalibrationTarWalk, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<uint8_t> tar;
    std::string want;  // empty: refused
  };
  std::vector<Case> cases;
  // Builds one archive with the given lambda and records it with its expected result.
  const auto with = [&](std::string name, auto build, std::string want) {
    std::vector<uint8_t> tar;
    build(tar);
    cases.push_back({std::move(name), std::move(tar), std::move(want)});
  };
  with("shorter than a block", [](auto& t) { t.assign(511, 1); }, "");
  // Two zero blocks end a tar, so an archive that starts with them holds no member.
  with("zero block first", [](auto& t) { t.assign(1024, 0); }, "");
  // a.txt's 700 bytes pad to two blocks, so the second header sits at 1536 and the walk must skip
  // by the rounded size.
  with("found after other members", [](auto& t) { add_member(t, "a.txt", std::string(700, 'a')); add_member(t, "x/stereo_calib.ini", "ini"); }, "ini");
  with("a similar name does not count", [](auto& t) { add_member(t, "xstereo_calib.ini", "no"); add_member(t, "stereo_calib.ini", "yes"); }, "yes");
  // Type '2' marks a symbolic link in tar; the walk passes it and takes the regular file after it.
  with("a link of that name is skipped", [](auto& t) { add_member(t, "stereo_calib.ini", "link", '2'); add_member(t, "stereo_calib.ini", "file"); }, "file");
  with("a NUL type is a regular file", [](auto& t) { add_member(t, "stereo_calib.ini", "old", '\0'); }, "old");
  // A zero-length ini does not count as found, and with nothing after it the walk fails.
  with("an empty member is refused", [](auto& t) { add_member(t, "stereo_calib.ini", ""); }, "");
  // Leading spaces and trailing space and NULs around the digit still read as 3.
  with("space-padded size field", [](auto& t) { add_member(t, "stereo_calib.ini", "abc", '0', "  3 \0\0\0\0\0\0\0\0"); }, "abc");
  // 9 is not an octal digit, so the whole field is refused.
  with("a bad size digit", [](auto& t) { add_member(t, "stereo_calib.ini", "abc", '0', "0000000000093"); }, "");
  // Setting the eighth size digit turns 00000000004 into 00000007004, 3588 bytes, while the
  // archive holds only 1024.
  with("data past the end", [](auto& t) { add_member(t, "stereo_calib.ini", "abcd"); t[124 + 7] = '7'; }, "");
  // 77777777777 octal is 8589934591 bytes; skipping that far must not wrap around and reach the
  // ini that follows.
  with("a huge size", [](auto& t) { add_member(t, "a", "x", '0', "77777777777"); add_member(t, "stereo_calib.ini", "y"); }, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_stereo_calib_ini(c.tar);
    if (c.want.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().status, KVZ_STATUS_PROTOCOL_ERROR);
      EXPECT_EQ(found.error().text, kNoIni);
    } else {
      ASSERT_TRUE(found) << found.error().text;
      EXPECT_EQ(as_text(*found), c.want);
    }
  }
}

}  // namespace
