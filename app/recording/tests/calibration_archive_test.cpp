/*
 * Exercises extract_stereo_calib_ini on gzip-compressed tar archives. Most are made by running the
 * system tar and gzip over a temporary directory; the rest are assembled block by block from
 * hand-built headers and compressed through zlib. Each test gets a fresh directory from SetUp.
 * file() places members under its src/ folder and archive() packs that folder and answers the
 * bytes, so a case lays out its files before calling archive(). The cases cover where the one INI
 * member may sit and in which tar format, its size limit, refused member kinds, damaged and
 * oversized input, impossible sizes and a decompression bomb.
 */
#include "app/recording/calibration_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>

namespace recording {
namespace {

namespace fs = std::filesystem;

// One tar header block with a valid checksum; `size` is the raw 12-byte
// size field, so sizes GNU tar writes in base-256 can be given byte by byte.
std::vector<unsigned char> tar_header(std::string_view name, std::span<const unsigned char, 12> size) {
  // Offsets follow the tar header layout: name at 0, size at 124, checksum at 148 and type flag at
  // 156, where '0' marks a regular file; everything else stays zero.
  std::vector<unsigned char> header(512, 0);
  std::memcpy(header.data(), name.data(), name.size());
  std::memcpy(header.data() + 124, size.data(), size.size());
  header[156] = '0';
  // The checksum is the sum of all 512 bytes with its own eight bytes counted as spaces, so they
  // are set to spaces before summing; for a header that is otherwise all zero the sum is 8 × 32 =
  // 256, written "000400".
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (auto b : header) sum += b;
  // Six octal digits and the NUL that snprintf adds fill bytes 148 to 154, and byte 155 keeps its
  // space.
  std::snprintf(reinterpret_cast<char*>(header.data()) + 148, 8, "%06o", sum);
  return header;
}

// Eleven octal digits and a NUL fill the 12-byte field, so 5 becomes "00000000005". Eleven digits
// reach at most 8^11 − 1, just under 8 GiB, so larger sizes need base256_size.
std::array<unsigned char, 12> octal_size(std::uint64_t size) {
  std::array<unsigned char, 12> field{};
  std::snprintf(reinterpret_cast<char*>(field.data()), field.size(), "%011llo", static_cast<unsigned long long>(size));
  return field;
}

// GNU base-256: the first byte 0x80, the value big-endian in the other eleven.
std::array<unsigned char, 12> base256_size(std::uint64_t size) {
  std::array<unsigned char, 12> field{0x80};
  // Writes bytes 11 down to 4, eight bytes holding all 64 bits with the low byte last, while bytes
  // 1 to 3 stay zero; for 5 only byte 11 is 5, and for UINT64_MAX bytes 4 to 11 are all 0xFF.
  for (int i = 11; i >= 4; --i, size >>= 8) field[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size);
  return field;
}

std::vector<std::byte> gzip(std::span<const std::byte> bytes) {
  // compressBound is sized for the zlib wrapper; the extra 64 bytes cover gzip's longer header and
  // trailer, so one Z_FINISH call can end the stream, which the EXPECT below checks.
  std::vector<std::byte> gz(compressBound(static_cast<uLong>(bytes.size())) + 64);
  z_stream s{};
  // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one.
  deflateInit2(&s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(gz.data());
  s.avail_out = static_cast<uInt>(gz.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  gz.resize(s.total_out);
  deflateEnd(&s);
  return gz;
}

// Archives are made by GNU tar and gzip, as the camera makes them.
class CalibrationArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lq-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void file(const std::string& path, const std::string& content) {
    fs::create_directories((dir_ / "src" / path).parent_path());
    std::ofstream(dir_ / "src" / path, std::ios::binary) << content;
  }
  std::vector<std::byte> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
    return {p, p + bytes.size()};
  }
  // tar (with the given format option) of everything in src/, gzip -n.
  std::vector<std::byte> archive(const std::string& tar_options = "--format=gnu") {
    // Running inside src/ and naming members by $(ls -A) stores them with relative names and no
    // leading ./, dotfiles included; gzip -n leaves out the name and time stamp, so the bytes
    // depend only on the content.
    const std::string command = "cd '" + (dir_ / "src").string() + "' && tar " + tar_options +
                                " -cf - $(ls -A) | gzip -n > '" + (dir_ / "a.tar.gz").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read(dir_ / "a.tar.gz");
  }

  fs::path dir_;
};

TEST_F(CalibrationArchiveTest, FindsTheOneIniMember) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* tar_options;
    std::string expected;  // content, or the error text
    bool ok;
  };
  // 120 bytes plus /stereo_calib.ini overflow the 100-byte name field, so GNU tar must add a
  // long-name member and pax an extended header; the ustar case instead uses two 60-byte parts,
  // which tar can split between the 155-byte prefix field and the name.
  const std::string deep(120, 'd');  // a path beyond the 100 bytes of a plain header
  // Exactly kMaxCalibrationIniBytes is accepted, while the case after it adds one byte and is
  // refused.
  const std::string big(kMaxCalibrationIniBytes, ';');
  const Case cases[] = {
      {"root", {{"stereo_calib.ini", "[META]\n"}, {"other.txt", "x"}}, "--format=gnu", "[META]\n", true},
      {"subdirectory", {{"calib/stereo_calib.ini", "[LEFT_CAM]\n"}}, "--format=gnu", "[LEFT_CAM]\n", true},
      {"gnu long name", {{deep + "/stereo_calib.ini", "long"}}, "--format=gnu", "long", true},
      {"pax path", {{deep + "/stereo_calib.ini", "pax"}}, "--format=pax", "pax", true},
      {"ustar prefix", {{std::string(60, 'p') + "/" + std::string(60, 'q') + "/stereo_calib.ini", "u"}},
       "--format=ustar", "u", true},
      {"largest accepted", {{"stereo_calib.ini", big}}, "--format=gnu", big, true},
      {"one byte too large", {{"stereo_calib.ini", big + ";"}}, "--format=gnu", "invalid calibration INI archive member",
       false},
      {"duplicate", {{"stereo_calib.ini", "a"}, {"calib/stereo_calib.ini", "b"}}, "--format=gnu",
       "invalid calibration INI archive member", false},
      {"similar names only", {{"stereo_calib.ini.bak", "a"}, {"xstereo_calib.ini", "b"}}, "--format=gnu",
       "calibration archive has no stereo_calib.ini", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // src/ is emptied between cases so one case's files never end up in the next archive.
    fs::remove_all(dir_ / "src");
    fs::create_directories(dir_ / "src");
    for (const auto& [path, content] : c.files) file(path, content);
    auto result = extract_stereo_calib_ini(archive(c.tar_options));
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST_F(CalibrationArchiveTest, LinksAndDirectoriesOfThatNameAreRefused) {
  file("real.ini", "[META]\n");
  fs::create_symlink("real.ini", dir_ / "src" / "stereo_calib.ini");
  // A symlink named stereo_calib.ini is refused rather than followed to real.ini's content.
  EXPECT_EQ(extract_stereo_calib_ini(archive()).error(), "invalid calibration INI archive member");

  fs::remove(dir_ / "src" / "stereo_calib.ini");
  fs::create_directories(dir_ / "src" / "calib" / "stereo_calib.ini");
  EXPECT_EQ(extract_stereo_calib_ini(archive()).error(), "invalid calibration INI archive member");
}

TEST_F(CalibrationArchiveTest, DamagedOrOversizedArchivesAreErrors) {
  file("stereo_calib.ini", std::string(20000, 'k'));
  const auto good = archive();

  auto truncated = good;
  // Only the prefix is checked, because whether the cut ends the gzip stream or the tar data early
  // depends on where it falls.
  truncated.resize(truncated.size() / 2);
  auto result = extract_stereo_calib_ini(truncated);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("calibration archive")) << result.error();

  // A plain tar is not the gzip the camera sends.
  ASSERT_EQ(std::system(("cd '" + (dir_ / "src").string() + "' && tar -cf '" + (dir_ / "plain.tar").string() +
                         "' stereo_calib.ini").c_str()),
            0);
  EXPECT_TRUE(extract_stereo_calib_ini(read(dir_ / "plain.tar")).error().starts_with(
      "calibration archive is not valid gzip data"));

  // One byte over kMaxCalibrationArchiveBytes of zeros, which is not gzip, still yields the size
  // error, so the size is checked before any decompression.
  EXPECT_EQ(extract_stereo_calib_ini(std::vector<std::byte>(kMaxCalibrationArchiveBytes + 1)).error(),
            "calibration archive is too large");

  // A tar header whose checksum is wrong.
  std::vector<std::byte> header(1024);
  std::memcpy(header.data(), "stereo_calib.ini", 16);
  // Size 1 in octal, so the header is well formed apart from its checksum.
  std::memcpy(header.data() + 124, "00000000001\0", 12);
  // A stored checksum of zero can never match, since the real sum counts this field as eight
  // spaces; the second block stays zero.
  std::memcpy(header.data() + 148, "0000000\0", 8);
  EXPECT_EQ(extract_stereo_calib_ini(gzip(std::as_bytes(std::span(header)))).error(),
            "calibration archive has a damaged tar header");
}

// A member whose size no file can have (GNU tar: "value out of off_t range")
// is damage: taken modulo 2^64 its padding wraps to nothing, and the next
// block, data of that member, would be read as a header.
TEST_F(CalibrationArchiveTest, SizesNoFileCanHaveAreDamage) {
  struct Case {
    const char* name;
    std::array<unsigned char, 12> size;  // of the member before stereo_calib.ini
    std::string answer;                  // "content: ..." or "error: ..."
  };
  const std::string damaged = "error: calibration archive has a damaged tar header";
  // 2^63 already exceeds the largest signed 64-bit value, so both base-256 sizes are damage, while
  // 5 is read as an ordinary member.
  const Case cases[] = {
      {"base-256 2^64 - 1", base256_size(UINT64_MAX), damaged},
      {"base-256 2^63", base256_size(std::uint64_t{1} << 63), damaged},
      {"base-256 that fits", base256_size(5), "content: found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The oversized header always comes first; in the damaged cases no data follows it, so
    // stereo_calib.ini's header comes straight after.
    std::vector<unsigned char> tar = tar_header("payload.bin", c.size);
    if (c.answer.starts_with("content: ")) {  // the member fits: its five bytes of data, padded
      tar.insert(tar.end(), {'1', '2', '3', '4', '5'});
      tar.resize(1024, 0);
    }
    const auto ini = tar_header("stereo_calib.ini", octal_size(5));
    tar.insert(tar.end(), ini.begin(), ini.end());
    tar.insert(tar.end(), {'f', 'o', 'u', 'n', 'd'});
    // 507 = 512 − 5 pads "found" to a full block, and the 1024 zeros are the two empty blocks that
    // end a tar archive.
    tar.resize(tar.size() + 507 + 1024, 0);
    const auto result = extract_stereo_calib_ini(gzip(std::as_bytes(std::span(tar))));
    // Both outcomes fold into one string, so a failure shows what came back, content or error.
    EXPECT_EQ(result ? "content: " + *result : "error: " + result.error(), c.answer);
  }
}

TEST_F(CalibrationArchiveTest, ABombStopsAtTheExpansionLimit) {
  // One tar member of 300 MB of zeros: a few hundred kilobytes of gzip.
  const std::uint64_t member = 300ull * 1024 * 1024;
  const std::vector<unsigned char> header = tar_header("big.bin", octal_size(member));

  std::vector<unsigned char> out;
  // The zeros are fed 1 MiB at a time and output drained through a 1 MiB buffer, so the 300 MiB
  // never sits in memory.
  std::vector<unsigned char> buffer(1 << 20);
  const std::vector<unsigned char> zeros(1 << 20, 0);
  z_stream s{};
  deflateInit2(&s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  auto feed = [&](const unsigned char* data, std::size_t size, int flush) {
    s.next_in = const_cast<unsigned char*>(data);
    s.avail_in = static_cast<uInt>(size);
    // deflate is called until it leaves part of the output buffer free, the sign it has nothing
    // more to give for this input; each pass appends what it wrote.
    do {
      s.next_out = buffer.data();
      s.avail_out = static_cast<uInt>(buffer.size());
      deflate(&s, flush);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - s.avail_out));
    } while (s.avail_out == 0);
  };
  feed(header.data(), header.size(), Z_NO_FLUSH);
  // 300 MiB is an exact multiple of 1 MiB, so 300 feeds cover the member with no partial piece.
  for (std::uint64_t done = 0; done < member; done += zeros.size()) feed(zeros.data(), zeros.size(), Z_NO_FLUSH);
  // Z_FINISH with no input writes the last block and the gzip trailer; no padding or
  // end-of-archive blocks follow, since the expansion limit must stop the reader first.
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&s);
  // Keeps the compressed input under the archive size limit, so the error below can only come from
  // expansion.
  ASSERT_LT(out.size(), kMaxCalibrationArchiveBytes);
  EXPECT_EQ(extract_stereo_calib_ini(std::as_bytes(std::span(out))).error(),
            "calibration archive expands beyond its size limit");
}

}  // namespace
}  // namespace recording
