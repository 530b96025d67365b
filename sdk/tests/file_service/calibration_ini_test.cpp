// The calibration INI loaders on real files: the reader's line rules, the
// typed lookups' texts and the loaders' checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvz/kvz.h"
#include "temp_folder.h"
#include "kvz_test_support.h"

namespace {

using kvz::testing::fails_with;

// A complete, valid stereo_calib.ini; tests replace single lines.
const std::string kValidIni = R"(# written by hand
[META]
source_single_view_size=1280x800
[GDC]
rectified_width=1280
rectified_height=800
[LEFT_CAM]
fx=700.5
fy=701.25
cx=640.125
cy=400.5
k1=0.1
k2=-0.02
k3=0.003
k4=-0.0004
[RIGHT_CAM]
fx=702
fy=703
cx=641
cy=401
k1=0.2
k2=0.3
k3=0.4
k4=0.5
[STEREO_R]
rows=3
cols=3
row0=1,0,0
row1=0,1,0
row2=0,0,1
[STEREO_T]
rows=3
cols=1
row0=-50.5
row1=0.25
row2=0.125
[R1]
rows=3
cols=3
row0=1,2,3
row1=4,5,6
row2=7,8,9
[R2]
rows=3
cols=3
row0=9,8,7
row1=6,5,4
row2=3,2,1
[P1]
rows=3
cols=4
row0=690.5, 0, 630.25, 0
row1=0, 691.5, 395.75, 0
row2=0, 0, 1, 0
[P2]
rows=3
cols=4
row0=690.5,0,630.25,-34870.25
row1=0,691.5,395.75,0
row2=0,0,1,0
[Q]
rows=4
cols=4
row0=1,0,0,-630.25
row1=0,1,0,-395.75
row2=0,0,0,690.5
row3=0,0,0.0198,0
)";

// Replaces only the first occurrence, so cases pick text that comes first where they mean it:
// fx=702 exists only in [RIGHT_CAM], row0=1,2,3 first appears in [R1]; a missing pattern fails the
// case and returns the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class CalibrationIni : public TempFolderTest {
 protected:

  // Every case writes to the same path, truncating what the last one left.
  std::string write(const std::string& text) {
    const std::string path = folder_ + "/stereo_calib.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // Fills every byte with 0xAB, so a field the loader skips stands out and a failed load can be
  // compared byte for byte with a copy.
  static kvz_stereo_calibration fresh_stereo() {
    kvz_stereo_calibration record;
    std::memset(&record, 0xAB, sizeof record);
    record.struct_size = sizeof record;
    record.abi_version = KVZ_ABI_VERSION;
    return record;
  }
  // width starts at 0 so a failed load can be shown to leave it alone.
  static kvz_intrinsics fresh_intrinsics() { return kvz_intrinsics{sizeof(kvz_intrinsics), KVZ_ABI_VERSION, 0, 0, 0, 0, 0, 0}; }

};

TEST_F(CalibrationIni, ValidFileFillsEveryField) {
  const std::string path = write(kValidIni);
  kvz_stereo_calibration c = fresh_stereo();
  ASSERT_EQ(kvz_load_stereo_calibration(path.c_str(), &c), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(c.struct_size, sizeof c);
  EXPECT_EQ(c.abi_version, 1u);
  EXPECT_EQ(c.source_width, 1280u);
  EXPECT_EQ(c.source_height, 800u);
  EXPECT_EQ(c.rectified_width, 1280u);
  EXPECT_EQ(c.rectified_height, 800u);
  // The camera matrix is row-major: fx, 0, cx, then 0, fy, cy, then 0, 0, 1.
  const double left[9] = {700.5, 0, 640.125, 0, 701.25, 400.5, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.left_camera_matrix[i], left[i]) << i;
  const double left_distortion[4] = {0.1, -0.02, 0.003, -0.0004};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.left_distortion[i], left_distortion[i]) << i;
  EXPECT_EQ(c.right_camera_matrix[2], 641);
  EXPECT_EQ(c.right_distortion[3], 0.5);
  EXPECT_EQ(c.stereo_translation[0], -50.5);
  // R1's rows hold 1 to 9, so each element equals its row-major index plus one; R2 counts down
  // from 9.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.left_rectification[i], i + 1) << i;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.right_rectification[i], 9 - i) << i;
  EXPECT_EQ(c.left_projection[2], 630.25);
  EXPECT_EQ(c.right_projection[3], -34870.25);
  // Index 14 is row 3, column 2 of Q, the 0.0198 entry.
  EXPECT_EQ(c.disparity_to_depth[14], 0.0198);
  EXPECT_EQ(c.disparity_to_depth[15], 0);

  kvz_intrinsics k = fresh_intrinsics();
  ASSERT_EQ(kvz_load_intrinsics_from_ini(path.c_str(), &k), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(k.width, 1280u);
  EXPECT_EQ(k.height, 800u);
  // Intrinsics come from [P1] (fx 690.5), not from [LEFT_CAM] (fx 700.5).
  EXPECT_EQ(k.fx, 690.5f);
  EXPECT_EQ(k.fy, 691.5f);
  EXPECT_EQ(k.cx, 630.25f);
  EXPECT_EQ(k.cy, 395.75f);
}

TEST_F(CalibrationIni, ReaderLineRules) {
  struct Case {
    std::string name, text;
    kvz_status status;
    std::string error;
  };
  // Splits kValidIni at [P1]: p1_keys holds the lines below the [P1] header up to [P2], without_p1
  // the file with that section removed.
  const size_t p1_at = kValidIni.find("[P1]\n");
  const size_t p2_at = kValidIni.find("[P2]\n");
  const std::string p1_keys = kValidIni.substr(p1_at + 5, p2_at - p1_at - 5);
  const std::string without_p1 = kValidIni.substr(0, p1_at) + kValidIni.substr(p2_at);
  // Besides the commented case, these show that CR, tabs, padding and ';' comments are ignored,
  // keys above any header belong to no section, "[ ]" opens a nameless section that takes GDC's
  // keys, a duplicate key or a repeated header loads, the latter adding keys back to [GDC], and
  // names match case-sensitively.
  const std::vector<Case> cases = {
      {"comments, blanks, CRLF and padding", replaced(replaced(kValidIni, "[GDC]\n", "\r\n  ; note\n\t[ GDC ]\t\r\n"),
                                                       "rectified_width=1280", "  rectified_width = 1280 \r"),
       KVZ_STATUS_OK, ""},
      // "[P1" names no section, so P1's keys land in [R2] and reshape it.
      {"a header without its bracket is a key line", replaced(kValidIni, "[P1]\n", "[P1\n"), KVZ_STATUS_PROTOCOL_ERROR,
       "[R2] has wrong matrix shape"},
      {"P1 keys above the first header", p1_keys + without_p1, KVZ_STATUS_PROTOCOL_ERROR, "missing [P1] section"},
      {"an empty section swallows keys", replaced(kValidIni, "[GDC]\n", "[ ]\n"), KVZ_STATUS_PROTOCOL_ERROR,
       "missing [GDC] section"},
      {"a repeated key takes the later value", replaced(kValidIni, "rectified_height=800", "rectified_height=1\nrectified_height=800"),
       KVZ_STATUS_OK, ""},
      {"a repeated header continues the section", replaced(kValidIni, "rectified_height=800\n", "[LEFT_CAM]\nzz=1\n[GDC]\nrectified_height=800\n"),
       KVZ_STATUS_OK, ""},
      {"names are case-sensitive", replaced(kValidIni, "[Q]", "[q]"), KVZ_STATUS_PROTOCOL_ERROR, "missing [Q] section"},
      {"a missing key", replaced(kValidIni, "k3=0.4\n", ""), KVZ_STATUS_PROTOCOL_ERROR, "missing [RIGHT_CAM] k3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.text);
    kvz_stereo_calibration record = fresh_stereo();
    const kvz_status status = kvz_load_stereo_calibration(path.c_str(), &record);
    if (c.status == KVZ_STATUS_OK) {
      EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    } else {
      // A failure must carry both the expected status and the expected text.
      EXPECT_TRUE(fails_with(status, c.status, c.error));
    }
  }
}

TEST_F(CalibrationIni, ValueAndShapeChecks) {
  struct Case {
    std::string name, from, to, error;
  };
  // "1280x800px" loads, so text after the height is ignored, while 2^32 is refused in the size and
  // in an integer field; 1.28e3 counts as the integer 1280; the stoul and stod cases expect the
  // standard conversion's name in the text; a trailing comma adds no value but an empty field
  // between two commas fails; rows is checked before cols, so cols=x yields a shape error.
  const std::vector<Case> cases = {
      {"size with a unit", "1280x800", "1280x800px", ""},
      {"size with an asterisk", "1280x800", "1280*800", "invalid META source_single_view_size"},
      {"size of zero", "1280x800", "0x800", "invalid META source_single_view_size"},
      {"size without digits", "1280x800", "x800", "stoul"},
      {"size beyond 32 bits", "1280x800", "4294967296x800", "invalid META source_single_view_size"},
      {"no number", "fx=702", "fx=abc", "stod"},
      {"out of range", "fx=702", "fx=1e999", "stod"},
      {"trailing characters", "fx=702", "fx=702mm", "invalid [RIGHT_CAM] fx"},
      {"infinite", "fx=702", "fx=inf", "invalid [RIGHT_CAM] fx"},
      {"not a number", "fx=702", "fx=nan", "invalid [RIGHT_CAM] fx"},
      {"fractional integer", "rectified_width=1280", "rectified_width=1280.5", "invalid positive integer [GDC] rectified_width"},
      {"zero integer", "rectified_width=1280", "rectified_width=0", "invalid positive integer [GDC] rectified_width"},
      {"integer past 32 bits", "rectified_width=1280", "rectified_width=4294967296", "invalid positive integer [GDC] rectified_width"},
      {"integer in exponent form", "rectified_width=1280", "rectified_width=1.28e3", ""},
      {"wrong rows", "[R1]\nrows=3", "[R1]\nrows=4", "[R1] has wrong matrix shape"},
      {"rows differ before cols is read", "[R1]\nrows=3\ncols=3", "[R1]\nrows=2\ncols=x", "[R1] has wrong matrix shape"},
      {"wrong cols", "[R1]\nrows=3\ncols=3", "[R1]\nrows=3\ncols=4", "[R1] has wrong matrix shape"},
      {"a trailing comma adds nothing", "row0=690.5,0,630.25,-34870.25", "row0=690.5,0,630.25,-34870.25,", ""},
      {"two commas in a row", "row0=690.5,0,630.25,-34870.25", "row0=690.5,0,,630.25,-34870.25", "stod"},
      {"a short row", "row0=1,2,3", "row0=1,2", "[R1] row has wrong length"},
      {"a long row", "row0=1,2,3", "row0=1,2,3,4", "[R1] row has wrong length"},
      {"a bad matrix value", "row0=1,2,3", "row0=1,2x,3", "invalid [R1] matrix value"},
      {"a missing row", "row2=7,8,9\n", "", "missing [R1] row2"},
      {"zero baseline", "row0=690.5,0,630.25,-34870.25", "row0=690.5,0,630.25,0",
       "calibration focal lengths/baseline projection are invalid"},
      {"negative focal length", "fx=702", "fx=-702", "calibration focal lengths/baseline projection are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(replaced(kValidIni, c.from, c.to));
    kvz_stereo_calibration record = fresh_stereo();
    // The copy taken before the call lets a failure be checked for writes.
    const kvz_stereo_calibration before = record;
    const kvz_status status = kvz_load_stereo_calibration(path.c_str(), &record);
    if (c.error.empty()) {
      EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    } else {
      EXPECT_TRUE(fails_with(status, KVZ_STATUS_PROTOCOL_ERROR, c.error));
      // Compares the whole record: a failed load must leave every 0xAB byte in place.
      EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "record written on failure";
    }
  }
}

TEST_F(CalibrationIni, IntrinsicsChecks) {
  struct Case {
    std::string name, from, to, error;
  };
  // The first three patterns exist only in [P1], whose values are space-separated; renaming [Q]
  // still loads, since this loader needs only [P1] and [GDC]; a homogeneous scale of 1.00001
  // instead of 1 is already refused.
  const std::vector<Case> cases = {
      {"a fifth value", "row0=690.5, 0, 630.25, 0", "row0=690.5, 0, 630.25, 0, x", "[P1] row has wrong length"},
      {"three values", "row1=0, 691.5, 395.75, 0", "row1=0, 691.5, 395.75", "[P1] row has wrong length"},
      {"a bad value", "row0=690.5, 0, 630.25, 0", "row0=690.5, 0q, 630.25, 0", "invalid [P1] matrix value"},
      {"wrong shape", "[P1]\nrows=3\ncols=4", "[P1]\nrows=3\ncols=3", "[P1] has wrong matrix shape"},
      {"homogeneous scale off", "row2=0, 0, 1, 0", "row2=0, 0, 1.00001, 0",
       "[P1] focal lengths or homogeneous scale are invalid"},
      {"zero focal length", "row1=0, 691.5, 395.75, 0", "row1=0, 0, 395.75, 0",
       "[P1] focal lengths or homogeneous scale are invalid"},
      {"no GDC", "[GDC]", "[GDX]", "missing [GDC] section"},
      {"only P1 and GDC are needed", "[Q]", "[Q2]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(replaced(kValidIni, c.from, c.to));
    kvz_intrinsics record = fresh_intrinsics();
    const kvz_status status = kvz_load_intrinsics_from_ini(path.c_str(), &record);
    if (c.error.empty()) {
      EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    } else {
      EXPECT_TRUE(fails_with(status, KVZ_STATUS_PROTOCOL_ERROR, c.error));
      EXPECT_EQ(record.width, 0u);
    }
  }
}

TEST_F(CalibrationIni, ArgumentChecks) {
  const std::string path = write(kValidIni);
  const std::string missing = folder_ + "/absent.ini";
  kvz_stereo_calibration stereo = fresh_stereo();
  kvz_stereo_calibration small = fresh_stereo();
  // One byte short of the SDK's record size is enough to be refused.
  small.struct_size = sizeof small - 1;
  kvz_intrinsics k = fresh_intrinsics();
  kvz_intrinsics old_abi = fresh_intrinsics();
  // An ABI version other than the supported one is refused.
  old_abi.abi_version = 2;
  const char* kStereoOut = "calibration output is null, too small, or uses an unsupported ABI version";
  const char* kIntrinsicsOut = "intrinsics output is null, too small, or uses an unsupported ABI version";
  // Each row gives a name, the call, an expected code and text; a null and an empty path share one
  // text, and a missing file's text names the path.
  kvz::testing::expect_all_refused({
      {"stereo null path", [&] { return kvz_load_stereo_calibration(nullptr, &stereo); }, 1, "calibration INI path is empty"},
      {"stereo empty path", [&] { return kvz_load_stereo_calibration("", &stereo); }, 1, "calibration INI path is empty"},
      {"stereo null out", [&] { return kvz_load_stereo_calibration(path.c_str(), nullptr); }, 1, kStereoOut},
      {"stereo small out", [&] { return kvz_load_stereo_calibration(path.c_str(), &small); }, 1, kStereoOut},
      {"stereo missing file", [&] { return kvz_load_stereo_calibration(missing.c_str(), &stereo); }, 7,
       "cannot open calibration INI: " + missing},
      {"intrinsics null path", [&] { return kvz_load_intrinsics_from_ini(nullptr, &k); }, 1, "calibration INI path is empty"},
      {"intrinsics null out", [&] { return kvz_load_intrinsics_from_ini(path.c_str(), nullptr); }, 1, kIntrinsicsOut},
      {"intrinsics other ABI", [&] { return kvz_load_intrinsics_from_ini(path.c_str(), &old_abi); }, 1, kIntrinsicsOut},
      {"intrinsics missing file", [&] { return kvz_load_intrinsics_from_ini(missing.c_str(), &k); }, 7,
       "cannot open calibration INI: " + missing},
  });
}

// A caller may pass a longer record than the SDK knows; the loader fills its own fields, keeps
// struct_size as the caller set it and writes nothing past it.
TEST_F(CalibrationIni, LargerCallerRecordKeepsItsSizeAndTail) {
  const std::string path = write(kValidIni);
  struct Bigger {
    kvz_stereo_calibration record;
    unsigned char tail[16];
  } bigger;
  // 0x5A marks every byte, so any write into the tail shows.
  std::memset(&bigger, 0x5A, sizeof bigger);
  bigger.record.struct_size = sizeof bigger;
  bigger.record.abi_version = KVZ_ABI_VERSION;
  ASSERT_EQ(kvz_load_stereo_calibration(path.c_str(), &bigger.record), KVZ_STATUS_OK);
  EXPECT_EQ(bigger.record.struct_size, sizeof bigger);
  for (unsigned char byte : bigger.tail) EXPECT_EQ(byte, 0x5A);
}

}  // namespace
