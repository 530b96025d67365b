/*
 * Turns the exception in flight into one line of text, "{message} (code: {code})", naming the
 * OpenCV error code when the table knows it. Exceptions that are not from OpenCV are reported
 * under StsError.
 */
#include "calib/opencv_error.h"

#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace calib {

namespace {

struct NamedCode {
  int code;
  std::string_view name;
};

// OpenCV's cv::Error::Code enumerators, as 4.6 declares them.
constexpr NamedCode kOpenCvCodes[] = {
    {0, "StsOk"},
    {-1, "StsBackTrace"},
    {-2, "StsError"},
    {-3, "StsInternal"},
    {-4, "StsNoMem"},
    {-5, "StsBadArg"},
    {-6, "StsBadFunc"},
    {-7, "StsNoConv"},
    {-8, "StsAutoTrace"},
    {-9, "HeaderIsNull"},
    {-10, "BadImageSize"},
    {-11, "BadOffset"},
    {-12, "BadDataPtr"},
    {-13, "BadStep"},
    {-14, "BadModelOrChSeq"},
    {-15, "BadNumChannels"},
    {-16, "BadNumChannel1U"},
    {-17, "BadDepth"},
    {-18, "BadAlphaChannel"},
    {-19, "BadOrder"},
    {-20, "BadOrigin"},
    {-21, "BadAlign"},
    {-22, "BadCallBack"},
    {-23, "BadTileSize"},
    {-24, "BadCOI"},
    {-25, "BadROISize"},
    {-26, "MaskIsTiled"},
    {-27, "StsNullPtr"},
    {-28, "StsVecLengthErr"},
    {-29, "StsFilterStructContentErr"},
    {-30, "StsKernelStructContentErr"},
    {-31, "StsFilterOffsetErr"},
    {-201, "StsBadSize"},
    {-202, "StsDivByZero"},
    {-203, "StsInplaceNotSupported"},
    {-204, "StsObjectNotFound"},
    {-205, "StsUnmatchedFormats"},
    {-206, "StsBadFlag"},
    {-207, "StsBadPoint"},
    {-208, "StsBadMask"},
    {-209, "StsUnmatchedSizes"},
    {-210, "StsUnsupportedFormat"},
    {-211, "StsOutOfRange"},
    {-212, "StsParseError"},
    {-213, "StsNotImplemented"},
    {-214, "StsBadMemBlock"},
    {-215, "StsAssert"},
    {-216, "GpuNotSupported"},
    {-217, "GpuApiCallError"},
    {-218, "OpenGlNotSupported"},
    {-219, "OpenGlApiCallError"},
    {-220, "OpenCLApiCallError"},
    {-221, "OpenCLDoubleNotSupported"},
    {-222, "OpenCLInitError"},
    {-223, "OpenCLNoAMDBlasFft"},
};

// OpenCV's what() ends with a line break; a sentence must not.
std::string_view trim_end(std::string_view text) {
  // Strips only trailing line breaks, spaces and tabs; text inside the message is kept.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// A linear search of the table: -215 gives "StsAssert, -215", while an unlisted code such as 7
// gives just "7".
std::string opencv_code_text(int code) {
  for (const auto& named : kOpenCvCodes)
    if (named.code == code) return fmt::format("{}, {}", named.name, code);
  return fmt::format("{}", code);
}

std::string current_exception_text() {
  try {
    // Rethrowing the handled exception lets the catch clauses sort it by type; with no exception
    // being handled, throw; calls std::terminate, hence the catch-block-only rule.
    throw;
  } catch (const cv::Exception& e) {
    return fmt::format("{} (code: {})", trim_end(e.what()), opencv_code_text(e.code));
  } catch (const std::exception& e) {
    // A std exception carries no OpenCV code, so the generic StsError is reported in its place.
    return fmt::format("{} (code: {})", trim_end(e.what()), opencv_code_text(cv::Error::StsError));
  } catch (...) {
    // Anything else has no readable message, so a fixed sentence is used.
    return fmt::format("Unspecified error, neither from OpenCV nor from std (code: {})",
                       opencv_code_text(cv::Error::StsError));
  }
}

}  // namespace calib
