/*
 * Checks the INI layer of the stereo calibration package. It covers number formatting against
 * printf's %g, the line-based reader and its lookups, strict decimal and matrix-row parsing, the
 * rotation-vector conversion, and the writer of the twelve-section calibration file. The writer
 * tests pass the fixed solution from example_solution to write_stereo_calib_ini and read the text
 * back with parse_ini_text, so they pin both the exact bytes and the round trip. Two tests run
 * under a scoped comma-decimal locale and skip when the host cannot build one; they check that
 * every number still uses a decimal point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "calib/ini.h"
#include "calib/testing/synthetic_rig.h"
#include "tests/support/comma_locale.h"

namespace calib {
namespace {

// Reference formatter using %.*g with the same number of significant digits; 512 bytes holds any
// %g output at the precisions used here, 1e-100 included.
std::string printf_g(double value, unsigned digits) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*g", static_cast<int>(digits), value);
  return buffer;
}

TEST(IniNumber, PartExamplesAndPrintfG) {
  const struct {
    double value;
    unsigned digits;
    const char* text;
  } cases[] = {
      {123.5, 10, "123.5"},        {100.0, 10, "100"},          {0.0001234, 10, "0.0001234"},
      {0.00001234, 10, "1.234e-05"}, {1.5e10, 10, "1.5e+10"},   {0.000025, 12, "2.5e-05"},
      {2.0 / 3.0, 10, "0.6666666667"}, {2.0 / 3.0, 12, "0.666666666667"}, {9.99999999999, 10, "10"},
      {1e-100, 12, "1e-100"},      {-0.0, 10, "-0"},            {0.0, 10, "0"},
      {1e100, 12, "1e+100"},       {-50.0, 10, "-50"},          {1234567890123.0, 12, "1.23456789012e+12"},
  };
  // Each case is checked against its literal and against printf, so the literals also show that
  // printf agrees. For example, 9.99999999999 at 10 digits rounds up to 10, and 0.00001234
  // switches to exponent form because its decimal exponent -5 is below -4, while 0.0001234 stays
  // fixed.
  for (const auto& c : cases) {
    EXPECT_EQ(format_ini_number(c.value, c.digits), c.text) << c.value;
    EXPECT_EQ(format_ini_number(c.value, c.digits), printf_g(c.value, c.digits)) << c.value;
  }
  // Non-finite values print the same at every precision: NaN prints as nan whatever its sign bit,
  // while infinities keep their sign.
  for (unsigned digits : {1u, 10u, 12u}) {
    EXPECT_EQ(format_ini_number(std::numeric_limits<double>::quiet_NaN(), digits), "nan");
    EXPECT_EQ(format_ini_number(-std::numeric_limits<double>::quiet_NaN(), digits), "nan");
    EXPECT_EQ(format_ini_number(std::numeric_limits<double>::infinity(), digits), "inf");
    EXPECT_EQ(format_ini_number(-std::numeric_limits<double>::infinity(), digits), "-inf");
  }
}

TEST(IniReader, Lines) {
  // The input mixes CRLF and LF endings and includes a key before any header, comment lines
  // starting with ; and #, a line without =, a lower-case twin of a section, a repeated header, a
  // padded name and an empty name.
  const auto document = parse_ini_text(
      "orphan=1\r\n"
      "[LEFT_CAM]\r\n"
      "FX = 412.5\r\n"
      "; a comment\r\n"
      "# another\r\n"
      "a=b=c\r\n"
      "no equals sign\n"
      "[left_cam]\n"
      "fx=1\n"
      "[LEFT_CAM]\n"
      "cy=7\n"
      "[ empty ]\n"
      "[]\n"
      "k=v\n");
  // Keys match regardless of case (FX is found as fx), and the spaces around = are trimmed from
  // the value.
  EXPECT_EQ(ini_get(document, "LEFT_CAM", "fx"), "412.5");
  // Only the first = splits the line, so the value keeps any later = signs.
  EXPECT_EQ(ini_get(document, "LEFT_CAM", "a"), "b=c");
  EXPECT_EQ(ini_get(document, "LEFT_CAM", "cy"), "7");  // the repeated header merged
  EXPECT_EQ(ini_get(document, "left_cam", "fx"), "1");  // section names are exact
  // A key written before the first header is not attached to the first section that follows.
  EXPECT_FALSE(ini_get(document, "LEFT_CAM", "orphan"));
  // Spaces inside the brackets are trimmed from the section name.
  EXPECT_TRUE(document.contains("empty"));
  // The header [] opens a section whose name is the empty string, and it can be looked up like any
  // other.
  EXPECT_EQ(ini_get(document, "", "k"), "v");
  EXPECT_FALSE(ini_get(document, "NONE", "fx"));
  // Keys differing only in case: the one that sorts first (upper case) wins.
  EXPECT_EQ(ini_get(parse_ini_text("[S]\nkey=lower\nKEY=upper\n"), "S", "Key"), "upper");
}

TEST(IniReader, NumbersAndRows) {
  // row0 has spaces around its values, row1 separates values only by spaces, row2 ends in a comma,
  // and bad has letters after its digits.
  const auto document = parse_ini_text("[P2]\nrow0= 1 , -2.5e3,inf \nrow1=1 2 3\nrow2=1,2,\nbad=12abc\nn=NaN\n");
  // Spaces around each comma-separated value are ignored, and inf parses as infinity.
  EXPECT_EQ(*parse_ini_matrix_row("P2", 0, *ini_get(document, "P2", "row0")),
            (std::vector<double>{1, -2500, std::numeric_limits<double>::infinity()}));
  const auto spaced = parse_ini_matrix_row("P2", 1, *ini_get(document, "P2", "row1"));
  ASSERT_FALSE(spaced);
  // The error names the section and the key rebuilt from the row index (row1 here), and quotes the
  // whole value.
  EXPECT_EQ(to_text(spaced.error()), "[P2] row1 is not a valid number: \"1 2 3\"");
  // A trailing comma, an empty value and an empty field between commas each fail rather than being
  // read as zero.
  EXPECT_FALSE(parse_ini_matrix_row("P2", 2, *ini_get(document, "P2", "row2")));
  EXPECT_FALSE(parse_ini_matrix_row("P2", 0, ""));
  EXPECT_FALSE(parse_ini_matrix_row("P2", 0, "1,,2"));
  EXPECT_EQ(to_text(ini_get_f64(document, "P2", "bad").error()), "[P2] bad is not a valid number: \"12abc\"");
  // A missing key is an error, never a default; the message gives the reason for a focal length in
  // particular.
  EXPECT_EQ(to_text(ini_get_f64(document, "P2", "fx").error()),
            "[P2] is missing fx: no default will be filled in for you (a default focal length would go straight into "
            "stereo matching)");
  // NaN in any letter case is accepted as a number by ini_get_f64.
  EXPECT_TRUE(std::isnan(*ini_get_f64(document, "P2", "n")));
  // Accepted forms include a leading sign, a point at either end, exponents in either case,
  // spelled-out infinities and an exponent too large for a double.
  for (const char* good : {"1", "+1", "-1.", ".5", "1e5", "1E-5", "Infinity", "-INF", "nan", "1e400"})
    EXPECT_TRUE(parse_decimal(good)) << good;
  // Rejected forms: a sign or a point alone, an exponent without a mantissa or without digits,
  // hex, a decimal comma, a leading space, a partial infinity word and two points.
  for (const char* bad : {"", "+", ".", "e5", "1e", "0x10", "1,5", " 1", "infinit", "1.2.3"})
    EXPECT_FALSE(parse_decimal(bad)) << bad;
  // The result must equal the compiler's own 0.1, so the parse is rounded correctly and not merely
  // close.
  EXPECT_EQ(*parse_decimal("0.1"), 0.1);
}

TEST(RotationVector, IdentitySmallRotationsAndHalfTurns) {
  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(rotation_vector(identity), (std::array<double, 3>{0, 0, 0}));
  const double pi = std::acos(-1.0);
  // Half turns are included because there the vector is fixed only up to sign: v and -v of length
  // pi give the same matrix.
  const std::vector<testing::Vec3> axes_angles{
      {0.0041, -0.0062, 0.0023}, {0.5, 0.2, -0.1}, {0, 0, 2.5},
      // half turns about axes with mixed signs
      {pi, 0, 0}, {0, pi, 0}, {pi / std::sqrt(2.0), -pi / std::sqrt(2.0), 0},
      {pi / 3, -2 * pi / 3, 2 * pi / 3}, {-pi / 3, 2 * pi / 3, 2 * pi / 3}};
  // The check goes back through the matrix instead of comparing with v, so either sign of a
  // half-turn axis passes; 1e-9 allows for trigonometric rounding.
  for (const auto& v : axes_angles) {
    const auto R = testing::rotation_from_vector(v);
    const auto back = rotation_vector(R);
    const auto again = testing::rotation_from_vector({back[0], back[1], back[2]});
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(again[i], R[i], 1e-9) << v[0] << "," << v[1] << "," << v[2];
  }
}

// A fixed solution with round numbers. The baseline is 50 along -X, P2's fourth entry -25000 is
// 500 times TX, and the 0.02 in Q's last row is 1/50.
StereoSolution example_solution() {
  StereoSolution s;
  s.left = {600.25, 601.5, 641.3, 398.2, -0.013, 0.021, -0.012, 0.0025};
  s.right = {603.2, 603.9, 636.8, 403.6, -0.011, 0.018, -0.01, 0.0021};
  s.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.T = {-50.0, 0.25, -0.4};
  s.R1 = s.R2 = s.R;
  s.P1 = {500, 0, 640, 0, 0, 500, 400, 0, 0, 0, 1, 0};
  s.P2 = {500, 0, 640, -25000, 0, 500, 400, 0, 0, 0, 1, 0};
  s.Q = {1, 0, 0, -640, 0, 1, 0, -400, 0, 0, 0, 500, 0, 0, 0.02, 0};
  return s;
}

TEST(IniWriter, TwelveSectionsInOrderThatReadBack) {
  // The region 6,8,94,44 is written into [GDC] unchanged, and at 1280 x 800 the mesh steps are 48
  // and 32.
  const auto text = write_stereo_calib_ini(example_solution(), 1280, 800, ValidRoi{6, 8, 94, 44});
  // This looser assertion also accepts a trailing blank line, so that on failure the file's tail
  // is printed; the next two expectations require exactly one final newline.
  ASSERT_TRUE(text.ends_with("row3=0,0,0.02,0\n\n") || text.ends_with("row3=0,0,0.02,0\n")) << text.substr(text.size() - 40);
  EXPECT_TRUE(text.ends_with("row3=0,0,0.02,0\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // Headers are found only after a newline, so [META] at the very start is not collected; that is
  // why eleven names are listed for twelve sections.
  std::vector<std::string> headers;
  for (std::size_t at = 0; (at = text.find("\n[", at)) != std::string::npos; ++at)
    headers.push_back(text.substr(at + 2, text.find(']', at) - at - 2));
  EXPECT_TRUE(text.starts_with("[META]\nimage_size=1280x800\nsource_single_view_size=1280x800\n\n[LEFT_CAM]\nfx=600.25\n"));
  EXPECT_EQ(headers, (std::vector<std::string>{"LEFT_CAM", "RIGHT_CAM", "STEREO", "STEREO_R", "STEREO_T", "GDC", "R1",
                                               "R2", "P1", "P2", "Q"}));
  // Baseline is the magnitude of TX, 50 for TX=-50, and every rotation angle is 0 for the identity
  // R.
  EXPECT_NE(text.find("[STEREO]\nTX=-50\nBaseline=50\nTY=0.25\nTZ=-0.4\nRY=0\nRX=0\nRZ=0\nCV=0\n\n"), std::string::npos);
  EXPECT_NE(text.find("[STEREO_T]\nrows=3\ncols=1\nrow0=-50\nrow1=0.25\nrow2=-0.4\n\n"), std::string::npos);
  // The mesh table size is 9504 = 33 rows x 36 stored points x 8 bytes, although only 33 points
  // per row are used.
  EXPECT_NE(text.find("[GDC]\nrectified_width=1280\nrectified_height=800\nvalid_roi_x=6\nvalid_roi_y=8\n"
                      "valid_roi_width=94\nvalid_roi_height=44\nvalid_roi_safety_margin=2\nmesh_width=48\n"
                      "mesh_height=32\nmesh_num_h=33\nmesh_num_v=33\nmesh_physical_row_points=36\nmesh_point_bytes=8\n"
                      "mesh_table_bytes=9504\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("[P2]\nrows=3\ncols=4\nrow0=500,0,640,-25000\n"), std::string::npos);

  const auto document = parse_ini_text(text);
  // All twelve sections, META included, read back from the written text.
  EXPECT_EQ(document.size(), 12u);
  // k4=0.0021 reads back as the identical double, so the written precision survives the round
  // trip.
  EXPECT_EQ(*ini_get_f64(document, "RIGHT_CAM", "k4"), 0.0021);
  EXPECT_EQ(*parse_ini_matrix_row("Q", 3, *ini_get(document, "Q", "row3")), (std::vector<double>{0, 0, 0.02, 0}));

  // Without a region, all four ROI fields are written as 0.
  const auto no_region = write_stereo_calib_ini(example_solution(), 640, 400, std::nullopt);
  EXPECT_NE(no_region.find("valid_roi_x=0\nvalid_roi_y=0\nvalid_roi_width=0\nvalid_roi_height=0\n"), std::string::npos);
}

// A desktop with a decimal comma must not leak into the file: its rows use
// "," between values and every reader expects a point.
TEST(IniWriter, CommaDecimalDesktopStillWritesPoints) {
  // The scoped object switches number formatting to a decimal comma for the length of the test.
  lq::testing::ScopedCommaNumbers comma;
  if (!comma.active()) GTEST_SKIP() << "cannot build a comma-decimal locale here";
  // The values cover fixed and exponent forms at both precisions; each must keep a point despite
  // the locale.
  for (const auto& [value, digits, text] : {std::tuple{700.1234568, 10u, "700.1234568"}, std::tuple{-0.0101, 12u, "-0.0101"},
                                            std::tuple{1.5e-5, 10u, "1.5e-05"}, std::tuple{1e300, 12u, "1e+300"}})
    EXPECT_EQ(format_ini_number(value, digits), text);
  const auto text = write_stereo_calib_ini(example_solution(), 1280, 800, ValidRoi{6, 8, 94, 44});
  EXPECT_NE(text.find("[LEFT_CAM]\nfx=600.25\nfy=601.5\n"), std::string::npos) << text.substr(0, 200);
  const auto document = parse_ini_text(text);
  EXPECT_EQ(*ini_get_f64(document, "RIGHT_CAM", "k4"), 0.0021);
  // Rows use "," between values, so a comma decimal would split each number in two; these reads
  // show that it did not.
  EXPECT_EQ(*parse_ini_matrix_row("P2", 0, *ini_get(document, "P2", "row0")), (std::vector<double>{500, 0, 640, -25000}));
  EXPECT_EQ(*parse_ini_matrix_row("Q", 3, *ini_get(document, "Q", "row3")), (std::vector<double>{0, 0, 0.02, 0}));
  EXPECT_EQ(*parse_decimal("0.25"), 0.25);
}

// An INI written here loading through the camera SDK's
// kvz_load_stereo_calibration belongs here once the SDK's loader is on main.

}  // namespace
}  // namespace calib
