#include <opencv2/core.hpp>

namespace {

// OpenCV's TBB pool is built without the thread sanitizer's instrumentation
// and reports its own buffers as races; the races these tests look for are
// ours, so OpenCV runs on each calling thread.
const bool kOpenCvOnCallingThreads = [] {
  cv::setNumThreads(0);
  return true;
}();

}  // namespace
