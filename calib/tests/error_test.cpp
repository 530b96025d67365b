/*
 * Checks the exact sentence each CalibError alternative renders to, the plain-decimal formatting
 * of floats inside those sentences, and how opencv_call turns a thrown exception into an error
 * string ending in an OpenCV code.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "calib/error.h"
#include "calib/opencv_error.h"

namespace calib {
namespace {

TEST(CalibErrorText, EverySentence) {
  const struct {
    CalibError error;
    const char* text;
  } cases[] = {
      {GrayscaleSizeMismatch{4, 3, 12, 11},
       "Grayscale image size mismatch: width 4 × height 3 needs 12 bytes, but only 11 bytes are present"},
      {InvalidGrayscaleSize{0, 7}, "Invalid grayscale image size: 0 × 7"},
      {InvalidBoardPattern{1, 6}, "Invalid board pattern: inner corners must be at least 2 columns × 2 rows, got 1 × 6"},
      {ChessboardNotDetected{0, 0, "OpenCV call failed: x"}, "Chessboard not detected: 0 × 0 inner corners, OpenCV call failed: x"},
      {ImageRead{"<in-memory bytes>", "bad"}, "Image read failed: <in-memory bytes>: bad"},
      {IniMissingKey{"LEFT_CAM", "fx"},
       "[LEFT_CAM] is missing fx: no default will be filled in for you (a default focal length would go straight into "
       "stereo matching)"},
      {IniNotANumber{"P2", "row0", "1,,2"}, "[P2] row0 is not a valid number: \"1,,2\""},
      {MeshWordCount{2178, 2177}, "Wrong mesh logical word count: expected 2178 (33 × 33 × 2), got 2177"},
      {MeshRead{"/p/a.bin", "No such file or directory (os error 2)"},
       "Mesh read failed: /p/a.bin: No such file or directory (os error 2)"},
      {MeshWrite{"/p", "Permission denied (os error 13)"}, "Mesh write failed: /p: Permission denied (os error 13)"},
      {MeshValueNotFinite{std::numeric_limits<double>::infinity()}, "Mesh value is not finite: inf"},
      {MeshValueOutOfRange{8192.0, 8388608.0},
       "Mesh value 8192 exceeds the S13.10 fixed-point range (encoded 8388608, allowed ±2^23)"},
      {PackageWrite{"/p/x", "Read-only file system (os error 30)"},
       "Deployable package write failed: /p/x: Read-only file system (os error 30)"},
      {InsufficientPoses{3, 8},
       "Only 3 usable calibration poses, fewer than [calibration].min_pairs = 8: no deployable package is produced"},
      {SolveFailed{"why"}, "Calibration solve did not converge: why"},
  };
  // Ties the table above to the variant: adding a sixteenth alternative stops compilation until it
  // gets a case here.
  static_assert(std::variant_size_v<CalibError> == 15);
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

TEST(CalibErrorText, SolveFailedAloneDropsItsPrefix) {
  // calib_error_text gives the bare reason for SolveFailed, without the "Calibration solve did not
  // converge" prefix, while other alternatives keep their full to_text sentence.
  EXPECT_EQ(calib_error_text(SolveFailed{"CALIB_CHECK_COND - x"}), "CALIB_CHECK_COND - x");
  EXPECT_EQ(calib_error_text(InsufficientPoses{3, 8}),
            "Only 3 usable calibration poses, fewer than [calibration].min_pairs = 8: no deployable package is produced");
}

// No exponent notation at either extreme, the fewest digits that name the value, and no trailing
// ".0" on whole numbers.
TEST(CalibErrorText, FloatsArePlainDecimalsWithFewestDigits) {
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(-2.5), "-2.5");
  EXPECT_EQ(plain_decimal(8388608.0), "8388608");
}

TEST(OpenCvErrorText, NamesTheCodeAndNeverEndsInALineBreak) {
  auto assertion = opencv_call([]() -> int { CV_Assert(1 == 2); return 0; });
  ASSERT_FALSE(assertion);
  // CV_Assert throws code -215, whose name is StsAssert.
  EXPECT_TRUE(assertion.error().ends_with("(code: StsAssert, -215)")) << assertion.error();
  EXPECT_EQ(assertion.error().find('\n'), std::string::npos) << assertion.error();

  auto unnamed = opencv_call([] { throw cv::Exception(5, "odd", "f", "file", 1); });
  ASSERT_FALSE(unnamed);
  // A code OpenCV has no name for shows only its number.
  EXPECT_TRUE(unnamed.error().ends_with("(code: 5)")) << unnamed.error();

  auto standard = opencv_call([] { throw std::runtime_error("plain\n"); });
  // A standard exception maps to StsError, -2, and its trailing line break is dropped.
  EXPECT_EQ(standard.error(), "plain (code: StsError, -2)");
  auto other = opencv_call([] { throw 42; });
  // Anything else thrown gets a fixed sentence with the same code.
  EXPECT_EQ(other.error(), "Unspecified error, neither from OpenCV nor from std (code: StsError, -2)");
  EXPECT_EQ(opencv_code_text(-211), "StsOutOfRange, -211");
  // On success the callable's value passes through unchanged.
  EXPECT_EQ(*opencv_call([] { return 7; }), 7);
}

}  // namespace
}  // namespace calib
