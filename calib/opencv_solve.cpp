/*
 * Fits a fisheye stereo pair from chessboard corners: each eye is calibrated alone, the pair is
 * refined together from those estimates, and the result is rectified. Every OpenCV step goes
 * through a swappable FisheyeBackend. solve_fisheye_stereo runs this once with k3 and k4 free, and
 * when needs_refit flags the result, runs it again with them fixed at zero. It then keeps the fit
 * whose rectified focal length is usable and whose stereo RMS is lower. Retry notes travel inside
 * StereoFit and reach the caller only for the chosen fit.
 */
#include "calib/opencv_solve.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include "base/result.h"
#include "calib/opencv_error.h"

namespace calib {

namespace {

// --- The OpenCV side ---------------------------------------------------

constexpr int kEyeFlags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;  // 10
// Added to the eye and stereo flags only on the refit path.
constexpr int kPinnedK3K4 = cv::fisheye::CALIB_FIX_K3 | cv::fisheye::CALIB_FIX_K4;                // 192
// The eyes are fitted without skew and the package has no place for one, so
// the pair is refined without skew too: otherwise R, T and the written
// intrinsics would come from a model other than the one optimised.
constexpr int kStereoFlags = cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_FIX_SKEW;  // 9

cv::TermCriteria solve_criteria() {
  // Shared by the monocular and stereo fits: stop after 200 iterations or when the change falls
  // below 1e-7.
  return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7);
}

std::vector<cv::Mat> object_mats(const std::vector<Point3>& object, std::size_t poses) {
  // One 1 x N three-channel double row holds the board; the same board is repeated once per pose
  // because OpenCV wants one object set per image set.
  cv::Mat one(1, static_cast<int>(object.size()), CV_64FC3);
  for (std::size_t i = 0; i < object.size(); ++i)
    one.at<cv::Vec3d>(0, static_cast<int>(i)) = cv::Vec3d(object[i].x, object[i].y, object[i].z);
  return std::vector<cv::Mat>(poses, one);
}

std::vector<cv::Mat> image_mats(const std::vector<std::vector<Point2>>& image) {
  std::vector<cv::Mat> mats;
  for (const auto& pose : image) {
    // Each pose becomes a 1 x N two-channel double row, in the same corner order as the object
    // points.
    cv::Mat m(1, static_cast<int>(pose.size()), CV_64FC2);
    for (std::size_t i = 0; i < pose.size(); ++i) m.at<cv::Vec2d>(0, static_cast<int>(i)) = cv::Vec2d(pose[i].x, pose[i].y);
    mats.push_back(m);
  }
  return mats;
}

template <std::size_t N>
std::array<double, N> read_matrix(const cv::Mat& m) {
  // Anything but a double matrix of the expected size is refused as OpenCV
  // refuses a bad argument.
  CV_Assert(m.type() == CV_64F && m.total() == N && m.isContinuous());
  // Copies the continuous buffer in memory order, so a 3 x 3 matrix comes out row-major: out[0] is
  // element (0,0) and out[3] is (1,0). A failed CV_Assert above throws inside opencv_call and so
  // becomes an error result.
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = m.ptr<double>()[i];
  return out;
}

// The clone gives OpenCV a private buffer it may write into, leaving the caller's const array
// untouched; stereoCalibrate refines K1 to D2 in place.
cv::Mat camera_matrix(const std::array<double, 9>& K) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(K.data())).clone(); }
cv::Mat distortion(const std::array<double, 4>& D) { return cv::Mat(4, 1, CV_64F, const_cast<double*>(D.data())).clone(); }

CalibError opencv_failed(const std::string& text) { return SolveFailed{fmt::format("OpenCV call failed: {}", text)}; }

std::expected<EyeCalibration, CalibError> fisheye_calibrate_checked(const std::vector<Point3>& object,
                                                                    const std::vector<std::vector<Point2>>& image,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    bool pin_k3_k4, bool check_cond) {
  // Errors keep OpenCV's text without the prefix the other backend calls add, because the retry
  // helper searches that text for the conditioning check's name.
  auto result = opencv_call([&] {
    // K and D start at zero; without CALIB_USE_INTRINSIC_GUESS the fisheye calibration computes
    // its own starting intrinsics.
    cv::Mat K = cv::Mat::zeros(3, 3, CV_64F);
    cv::Mat D = cv::Mat::zeros(4, 1, CV_64F);
    std::vector<cv::Vec3d> rvecs, tvecs;
    const int flags = kEyeFlags | (pin_k3_k4 ? kPinnedK3K4 : 0) | (check_cond ? cv::fisheye::CALIB_CHECK_COND : 0);
    EyeCalibration eye;
    eye.rms = cv::fisheye::calibrate(object_mats(object, image.size()), image_mats(image),
                                     cv::Size(static_cast<int>(width), static_cast<int>(height)), K, D, rvecs, tvecs,
                                     flags, solve_criteria());
    eye.K = read_matrix<9>(K);
    eye.D = read_matrix<4>(D);
    return eye;
  });
  if (!result) return std::unexpected(SolveFailed{result.error()});
  return *result;
}

std::expected<FisheyeBackend::StereoResult, CalibError> fisheye_stereo_calibrate(
    const std::vector<Point3>& object, const std::vector<std::vector<Point2>>& left,
    const std::vector<std::vector<Point2>>& right, const EyeCalibration& left_eye, const EyeCalibration& right_eye,
    std::uint32_t width, std::uint32_t height, bool pin_k3_k4) {
  auto result = opencv_call([&] {
    cv::Mat K1 = camera_matrix(left_eye.K), D1 = distortion(left_eye.D);
    cv::Mat K2 = camera_matrix(right_eye.K), D2 = distortion(right_eye.D);
    cv::Mat R, T;
    FisheyeBackend::StereoResult out;
    // The monocular K and D are the starting guess and come back refined, together with the
    // rotation R and translation T between the eyes.
    out.rms = cv::fisheye::stereoCalibrate(object_mats(object, left.size()), image_mats(left), image_mats(right), K1,
                                           D1, K2, D2, cv::Size(static_cast<int>(width), static_cast<int>(height)), R,
                                           T, kStereoFlags | (pin_k3_k4 ? kPinnedK3K4 : 0), solve_criteria());
    out.left.K = read_matrix<9>(K1);
    out.left.D = read_matrix<4>(D1);
    out.right.K = read_matrix<9>(K2);
    out.right.D = read_matrix<4>(D2);
    out.R = read_matrix<9>(R);
    out.T = read_matrix<3>(T);
    return out;
  });
  if (!result) return std::unexpected(opencv_failed(result.error()));
  return *result;
}

std::array<double, 9> intrinsic_matrix(const EyeIntrinsics& e) { return {e.fx, 0, e.cx, 0, e.fy, e.cy, 0, 0, 1}; }
std::array<double, 4> distortion_of(const EyeIntrinsics& e) { return {e.k1, e.k2, e.k3, e.k4}; }

std::expected<Rectification, CalibError> fisheye_stereo_rectify(const StereoFit& fit, std::uint32_t width,
                                                                std::uint32_t height) {
  auto result = opencv_call([&] {
    const cv::Mat K1 = camera_matrix(intrinsic_matrix(fit.left)), D1 = distortion(distortion_of(fit.left));
    const cv::Mat K2 = camera_matrix(intrinsic_matrix(fit.right)), D2 = distortion(distortion_of(fit.right));
    const cv::Mat R = camera_matrix(fit.R);
    const cv::Mat T = cv::Mat(3, 1, CV_64F, const_cast<double*>(fit.T.data())).clone();
    cv::Mat R1, R2, P1, P2, Q;
    const cv::Size size(static_cast<int>(width), static_cast<int>(height));
    // Sets zero disparity at infinity, an output size equal to the input, balance 0 and
    // field-of-view scale 1. R1 and R2 rotate each eye, and P1 and P2 project into the shared
    // rectified picture.
    cv::fisheye::stereoRectify(K1, D1, K2, D2, size, R, T, R1, R2, P1, P2, Q, cv::fisheye::CALIB_ZERO_DISPARITY, size,
                               0.0, 1.0);
    Rectification rect;
    rect.R1 = read_matrix<9>(R1);
    rect.R2 = read_matrix<9>(R2);
    rect.P1 = read_matrix<12>(P1);
    rect.P2 = read_matrix<12>(P2);
    rect.Q = read_matrix<16>(Q);
    return rect;
  });
  if (!result) return std::unexpected(opencv_failed(result.error()));
  return *result;
}

// --- The rules of the solve --------------------------------------------

constexpr double kRetryRmsLimit = 2.0;  // px: a retried eye above this diverged
constexpr double kMinGoodFocal = 1.0;   // px: rectified focal lengths below this are degenerate

// The per-pose corner lists of both eyes share pose order with labels, which name poses in failure
// messages; duplicates blocks the retry without the conditioning check.
struct SolveInputs {
  std::vector<Point3> object;
  std::vector<std::vector<Point2>> left, right;
  std::uint32_t width = 0, height = 0;
  std::vector<std::string> labels;
  bool duplicates = false;
};

std::expected<EyeCalibration, CalibError> calibrate_eye_with_check_cond_retry(
    const FisheyeBackend& backend, const SolveInputs& in, const std::vector<std::vector<Point2>>& image,
    std::string_view eye_label, bool pinned, std::vector<std::string>& fit_notes) {
  // The first attempt always keeps the conditioning check. A failure is retried only when its text
  // names CALIB_CHECK_COND and the batch has no duplicate captures. The retry is accepted only
  // with an RMS of at most 2 px, and then a note records it.
  auto first = backend.calibrate_eye(in.object, image, in.width, in.height, pinned, true);
  if (first) return first;
  const std::string first_text = calib_error_text(first.error());
  auto fail = [&](std::string_view text, std::optional<std::string> note) {
    return std::unexpected(CalibError{SolveFailed{describe_monocular_failure(eye_label, in.labels, text, note)}});
  };
  if (first_text.find("CALIB_CHECK_COND") == std::string::npos) return fail(first_text, std::nullopt);
  if (in.duplicates) return fail(first_text, "this batch of poses contains duplicate captures, so the check cannot be dropped");
  auto retry = backend.calibrate_eye(in.object, image, in.width, in.height, pinned, false);
  if (!retry)
    return fail(calib_error_text(retry.error()),
                "retried once with CALIB_CHECK_COND dropped as the vendor setup does, and it still failed");
  // Written as a negated <= so that a NaN RMS is rejected too: NaN <= 2.0 is false.
  if (!(retry->rms <= kRetryRmsLimit))
    return fail(first_text, fmt::format("retrying without the check produced a divergent monocular RMS {:.4f} px "
                                        "solution, which is not used as the result",
                                        retry->rms));
  // The note goes into the fit's own list, so it reaches the caller only if this fit is chosen.
  fit_notes.push_back(fmt::format(
      "{} monocular fit triggered OpenCV's CALIB_CHECK_COND (the per-image extrinsics ill-conditioning check); "
      "retrying without the check passed: monocular RMS {:.4f} px",
      eye_label, retry->rms));
  return retry;
}

EyeIntrinsics intrinsics_of(const EyeCalibration& eye) {
  // The focal lengths and centre come from the row-major K at indices 0, 4, 2 and 5; D supplies k1
  // to k4 in order.
  return {eye.K[0], eye.K[4], eye.K[2], eye.K[5], eye.D[0], eye.D[1], eye.D[2], eye.D[3]};
}

double larger_ignoring_nan(double a, double b) {
  // The result is NaN only when both inputs are NaN: (NaN, 0.8) gives 0.8.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

std::expected<StereoFit, CalibError> fit_stereo_pair(const FisheyeBackend& backend, const SolveInputs& in, bool pinned) {
  StereoFit fit;
  const auto left = TRY(calibrate_eye_with_check_cond_retry(backend, in, in.left, "left eye", pinned, fit.notes));
  const auto right = TRY(calibrate_eye_with_check_cond_retry(backend, in, in.right, "right eye", pinned, fit.notes));
  // The pair refinement starts from both monocular results; beyond it only their RMS values
  // survive, as worst_mono_rms for needs_refit.
  const auto stereo =
      TRY(backend.stereo_calibrate(in.object, in.left, in.right, left, right, in.width, in.height, pinned));
  fit.stereo_rms = stereo.rms;
  fit.left = intrinsics_of(stereo.left);
  fit.right = intrinsics_of(stereo.right);
  fit.R = stereo.R;
  fit.T = stereo.T;
  fit.worst_mono_rms = larger_ignoring_nan(left.rms, right.rms);
  return fit;
}

// The smallest rectified focal length, NaN entries skipped (NaN if all are).
double min_rectified_focal(const Rectification& rect) {
  double minf = std::numeric_limits<double>::quiet_NaN();
  // P1 and P2 are 3 x 4 row-major, so indices 0 and 5 are each eye's rectified fx and fy.
  for (double f : {rect.P1[0], rect.P1[5], rect.P2[0], rect.P2[5]})
    if (!std::isnan(f)) minf = std::isnan(minf) ? f : std::min(minf, f);
  return minf;
}

bool focal_is_good(double minf) { return std::isfinite(minf) && minf >= kMinGoodFocal; }

bool needs_refit(const StereoFit& fit, const Rectification& rect) {
  // Any one condition triggers a refit: a degenerate focal length, a stereo RMS above 1.5 times
  // the worse eye (0.7 px against 0.4 px qualifies), a zero or NaN baseline, or a z share of the
  // baseline above 0.2. For T = (-60, 0, 15), |T| is about 61.85 and 15 / 61.85 is about 0.24, so
  // that pair is refitted.
  const double norm2 = fit.T[0] * fit.T[0] + fit.T[1] * fit.T[1] + fit.T[2] * fit.T[2];
  if (!focal_is_good(min_rectified_focal(rect))) return true;
  if (fit.stereo_rms > 1.5 * fit.worst_mono_rms) return true;
  if (!(norm2 > 0)) return true;
  return std::abs(fit.T[2]) / std::sqrt(norm2) > 0.2;
}

}  // namespace

const FisheyeBackend& opencv_fisheye_backend() {
  static const FisheyeBackend backend{fisheye_calibrate_checked, fisheye_stereo_calibrate, fisheye_stereo_rectify};
  return backend;
}

std::vector<Point3> board_object_points(std::uint32_t cols, std::uint32_t rows, double spacing) {
  // Row-major with columns inner: for cols = 3 and spacing 20, index 4 is r = 1, c = 1, the point
  // (20, 20, 0).
  std::vector<Point3> points;
  points.reserve(std::size_t{cols} * rows);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < cols; ++c) points.push_back({c * spacing, r * spacing, 0});
  return points;
}

bool has_duplicate_captures(const std::vector<PoseCorners>& poses) {
  // Corner lists of different lengths never agree; otherwise every corner must be within 1 px in
  // both x and y.
  auto agree = [](const std::vector<Point2>& a, const std::vector<Point2>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(std::abs(a[i].x - b[i].x) <= 1.0 && std::abs(a[i].y - b[i].y) <= 1.0)) return false;
    return true;
  };
  // Every pair of poses is compared, so the cost is quadratic in the pose count; one pair matching
  // in both eyes is enough.
  for (std::size_t i = 0; i < poses.size(); ++i)
    for (std::size_t j = i + 1; j < poses.size(); ++j)
      if (agree(poses[i].left, poses[j].left) && agree(poses[i].right, poses[j].right)) return true;
  return false;
}

std::expected<SolvedFit, CalibError> solve_fisheye_stereo(const SolveRequest& request, std::vector<std::string>& notes,
                                                          const FisheyeBackend& backend) {
  if (request.poses.empty()) return std::unexpected(SolveFailed{"no poses to solve"});
  SolveInputs in;
  // The first pose sets the size all others must share, since one fisheye model carries one image
  // size.
  in.width = request.poses.front().width;
  in.height = request.poses.front().height;
  for (const auto& pose : request.poses) {
    if (pose.width != in.width || pose.height != in.height)
      return std::unexpected(SolveFailed{
          "image sizes differ between poses: fisheye intrinsics have only one image_size, so the solve is impossible"});
    in.left.push_back(pose.left);
    in.right.push_back(pose.right);
    in.labels.push_back(pose.label);
  }
  in.object = board_object_points(request.cols, request.rows, request.spacing);
  in.duplicates = has_duplicate_captures(request.poses);

  SolvedFit first;
  first.fit = TRY(fit_stereo_pair(backend, in, false));
  first.rectification = TRY(backend.rectify(first.fit, in.width, in.height));
  std::optional<SolvedFit> chosen;
  if (!needs_refit(first.fit, first.rectification)) {
    chosen = std::move(first);
  } else {
    SolvedFit refit;
    refit.fit = TRY(fit_stereo_pair(backend, in, true));
    refit.rectification = TRY(backend.rectify(refit.fit, in.width, in.height));
    const bool first_good = focal_is_good(min_rectified_focal(first.rectification));
    const bool refit_good = focal_is_good(min_rectified_focal(refit.rectification));
    // The refit wins when its focal length is usable and either the first fit's is not or the
    // first has the higher stereo RMS; on equal RMS the first fit is kept. If neither is usable,
    // the solve fails.
    if (refit_good && (!first_good || first.fit.stereo_rms > refit.fit.stereo_rms))
      chosen = std::move(refit);
    else if (first_good)
      chosen = std::move(first);
    else
      return std::unexpected(SolveFailed{
          "rectification is still degenerate after refitting with k3/k4 pinned to 0 (focal length below 1 px): the "
          "target is too small in the frame and the fisheye model is unstable; move the chessboard closer or use a "
          "larger board"});
  }
  // Only the chosen fit's notes are appended, so a retry note from the discarded fit is not
  // reported.
  notes.insert(notes.end(), chosen->fit.notes.begin(), chosen->fit.notes.end());
  return std::move(*chosen);
}

}  // namespace calib
