/*
 * Runs the stereo solve over the captured corners and turns the result into a calibration package
 * under the run directory's "calib" folder. compute_run_calibration calls compute, which rejects a
 * short pose list, a zero image size or a corner count that differs from the board, and then asks
 * solve_leaving_one_out for a fit. If the solve over all poses fails, that function retries with
 * one pose left out at a time. On success the poses that took part become the package's poses. On
 * failure the status goes to phase 7 and a "compute_failed" manifest is written.
 */
#include "app/station/run/compute.h"

#include <fmt/format.h>

#include "app/station/run/manifest.h"
#include "app/station/run/run_steps.h"
#include "calib/package.h"

namespace station {
namespace {

// Carries the poses that actually went into the fit, so the package lists only those and not a
// pose that was left out.
struct Solved {
  calib::SolvedFit fit;
  std::vector<std::string> notes;
  std::vector<calib::PoseCorners> used;
};

// Takes `poses` by value so the caller's list stays whole while a trimmed copy is solved. The
// solver's notes are gathered in a local list and kept only when the fit succeeds.
std::expected<Solved, calib::CalibError> solve(const ComputeRequest& request, std::vector<calib::PoseCorners> poses) {
  std::vector<std::string> notes;
  const calib::SolveRequest solve_request{
      .poses = poses, .cols = request.cols, .rows = request.rows, .spacing = request.plan->spacing_mm};
  // A backend given in the request takes precedence; without one, the overload without a backend
  // argument is used.
  auto fit = request.backend ? calib::solve_fisheye_stereo(solve_request, notes, *request.backend)
                             : calib::solve_fisheye_stereo(solve_request, notes);
  if (!fit) return std::unexpected(std::move(fit.error()));
  return Solved{.fit = std::move(*fit), .notes = std::move(notes), .used = std::move(poses)};
}

// The first solve; when it fails with poses to spare, the solve without one
// pose: the one the conditioning check named first, then every other in
// order. The first error stands when no candidate helps.
std::expected<Solved, calib::CalibError> solve_leaving_one_out(const ComputeRequest& request,
                                                               const std::vector<calib::PoseCorners>& poses) {
  auto first = solve(request, poses);
  // Retries only when at least one pose would be left beyond min_pairs: with min_pairs 10, eleven
  // poses allow retries of ten, but ten poses return the first error as is.
  if (first || poses.size() <= request.plan->min_pairs) return first;
  std::vector<std::size_t> candidates;
  // Only a SolveFailed error carries a message from which a pose index can be read; an index
  // outside the list is ignored.
  if (const auto* failed = std::get_if<calib::SolveFailed>(&first.error())) {
    if (auto named = calib::parse_check_cond_pose_index(failed->message); named && *named < poses.size()) {
      candidates.push_back(static_cast<std::size_t>(*named));
    }
  }
  // The named pose goes first and every index follows in order without repeating it. With index 3
  // named among 5 poses, the order is 3, 0, 1, 2, 4.
  for (std::size_t i = 0; i < poses.size(); ++i) {
    if (candidates.empty() || candidates.front() != i) candidates.push_back(i);
  }
  // Each candidate is solved over a fresh copy of all the other poses; a retry's own error is
  // discarded, and the first success is returned.
  for (const std::size_t dropped : candidates) {
    std::vector<calib::PoseCorners> rest;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      if (i != dropped) rest.push_back(poses[i]);
    }
    auto retried = solve(request, std::move(rest));
    if (!retried) continue;
    // The note numbers the dropped pose from 1 and counts the poses that remained, which is one
    // fewer than the input.
    retried->notes.push_back(fmt::format(
        "dropped 1 pose (pose #{} {}): its corners make the extrinsics system ill-conditioned; the solve only "
        "succeeds after dropping it, and the remaining {} poses take part in the solve",
        dropped + 1, poses[dropped].label, retried->used.size()));
    return retried;
  }
  return first;
}

std::expected<calib::PackageOutcome, calib::CalibError> compute(const ComputeRequest& request,
                                                                const std::vector<calib::PoseCorners>& poses) {
  const RunPlan& plan = *request.plan;
  // With min_pairs 0 and no poses, this check passes, and the zero width below rejects the run.
  if (poses.size() < plan.min_pairs) {
    return std::unexpected(calib::InsufficientPoses{.usable = poses.size(), .min_pairs = plan.min_pairs});
  }
  // The image size is read from the first pose only and stands for the whole set.
  const std::uint32_t width = poses.empty() ? 0 : poses.front().width;
  const std::uint32_t height = poses.empty() ? 0 : poses.front().height;
  if (width == 0 || height == 0) return std::unexpected(calib::InvalidGrayscaleSize{.width = width, .height = height});
  // Widened before multiplying so the count is formed in size_t. A 9 by 6 board needs 54 corners
  // in each eye of every pose.
  const std::size_t corners = static_cast<std::size_t>(request.cols) * request.rows;
  for (const calib::PoseCorners& pose : poses) {
    if (pose.left.size() != corners || pose.right.size() != corners) {
      return std::unexpected(calib::SolveFailed{"the stereo corner count of every pose pair must match the chessboard "
                                                "pattern (the shape self-check failed before solving)"});
    }
  }
  auto solved = solve_leaving_one_out(request, poses);
  if (!solved) return std::unexpected(std::move(solved.error()));
  // The pair count passed is that of the poses used, so a dropped pose is not counted.
  const calib::StereoSolution solution = calib::assemble_stereo_solution(
      solved->used.size(), solved->fit.fit, solved->fit.rectification, std::move(solved->notes));
  calib::PackageRequest package{.capture_dir = request.run_dir,
                                .calib_dir = request.run_dir / "calib",
                                .config = {.spacing_mm = plan.spacing_mm,
                                           .min_pairs = plan.min_pairs,
                                           .expect_baseline_mm = plan.expect_baseline_mm,
                                           .baseline_tolerance_mm = plan.baseline_tolerance_mm},
                                .poses = {},
                                .corners_per_row = request.cols,
                                .rows = request.rows,
                                .image_width = width,
                                .image_height = height};
  for (const calib::PoseCorners& pose : solved->used) {
    package.poses.push_back(calib::CapturedPose{.label = pose.label, .left = pose.left, .right = pose.right});
  }
  // Whether the package passes the quality gate is decided inside this call and reported through
  // `passed`.
  return calib::finalize_calibration_package(package, solution);
}

}  // namespace

RunOutcome compute_run_calibration(const ComputeRequest& request, const std::vector<calib::PoseCorners>& poses,
                                   const std::vector<RunPoseRecord>& records) {
  auto package = compute(request, poses);
  if (!package) {
    const std::string line = fmt::format("calibration computation failed: {}", calib::to_text(package.error()));
    // Phase 7 marks the run's end with a failure.
    request.status->update([&](RunStatus& s) {
      s.phase = 7;
      s.message = line;
    });
    // If the manifest cannot be written, the status message and the outcome both carry the write
    // error, so the failure remains visible after the wrap-up.
    if (auto written = write_run_manifest(request.run_dir, *request.plan, records, "compute_failed", line,
                                          *request.clock);
        !written) {
      // The wrap-up shows the outcome's text, so the note travels in it.
      const std::string noted = fmt::format("{} (writing the run manifest failed: {})", line, written.error());
      set_run_message(*request.status, noted);
      return run_outcome::Failed{noted};
    }
    return run_outcome::Failed{line};
  }
  // A package that misses the quality gate is still Completed, with ok false, so its directory is
  // reported either way.
  const std::string line =
      package->passed ? fmt::format("Calibration complete: {}; package written to {}", package->summary,
                                    package->calib_dir.string())
                      : fmt::format("calibration did not pass the quality gate: {}", package->summary);
  return run_outcome::Completed{.line = line, .package_dir = package->calib_dir.string(), .ok = package->passed};
}

}  // namespace station
