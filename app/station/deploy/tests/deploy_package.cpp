/*
 * Provides two helpers for the deployer tests: a temporary directory, removed with its contents
 * when the object dies, and a real calibration package. The package comes from the calibration
 * engine's finalizer, fed exact board corners of twelve varied poses and the rig's known rectified
 * solution, so the files the deployer ships are genuine engine output.
 */
#include "app/station/deploy/tests/deploy_package.h"

#include <stdlib.h>

#include <system_error>

#include "calib/package.h"
#include "calib/testing/synthetic_rig.h"

namespace station::deploy::testing_support {

TempTree::TempTree() {
  char pattern[] = "/tmp/lq-deploy-XXXXXX";
  // When mkdtemp fails, path_ stays empty; paths built on it then have no temporary root, and the
  // destructor removes nothing.
  if (const char* made = ::mkdtemp(pattern)) path_ = made;
}

TempTree::~TempTree() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string write_calibration_package(const std::filesystem::path& directory) {
  using namespace calib::testing;
  const auto rig = reference_rig(640, 400);
  const BoardSpec board;
  constexpr std::uint64_t kPoses = 12;
  const auto solution = rectified_truth(rig, kPoses);
  calib::PackageRequest request;
  // Captures go beside the package directory, so both sit under the same temporary tree.
  request.capture_dir = directory.parent_path() / "captures";
  request.calib_dir = directory;
  request.config = {board.spacing, 10, 50, 1};
  request.corners_per_row = board.cols;
  request.rows = board.rows;
  request.image_width = rig.width;
  request.image_height = rig.height;
  const auto poses = varied_poses(rig, board, kPoses);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    auto [left, right] = true_corners(rig, poses[i], board);
    request.poses.push_back({"p" + std::to_string(i), std::move(left), std::move(right)});
  }
  const auto outcome = calib::finalize_calibration_package(request, solution);
  // An empty string means the package was written and passed its gates; any other text is an error
  // for the test to show.
  if (!outcome) return calib::to_text(outcome.error());
  if (!outcome->passed) return "package gates failed: " + outcome->summary;
  return {};
}

}  // namespace station::deploy::testing_support
