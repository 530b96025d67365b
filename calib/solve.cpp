/*
 * Builds the stereo solution record from a fit and its rectification, and turns an OpenCV
 * monocular calibration error into a sentence for the user. parse_check_cond_pose_index reads the
 * pose number that follows "input array " in a CALIB_CHECK_COND error. describe_monocular_failure
 * uses that number to name the pose, and adds its label when the index falls within the labels it
 * was given.
 */
#include "calib/solve.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace calib {

StereoSolution assemble_stereo_solution(std::uint64_t valid_poses, const StereoFit& fit, const Rectification& rect,
                                        std::vector<std::string> notes) {
  StereoSolution s;
  // The notes are the caller's argument; fit.notes is not copied into the solution.
  s.notes = std::move(notes);
  s.left = fit.left;
  s.right = fit.right;
  s.R = fit.R;
  s.T = fit.T;
  s.R1 = rect.R1;
  s.R2 = rect.R2;
  s.P1 = rect.P1;
  s.P2 = rect.P2;
  s.Q = rect.Q;
  s.valid_poses = valid_poses;
  s.stereo_rms_px = fit.stereo_rms;
  // The baseline is the length of T, so it carries T's unit. For example, T = (-50, 0.25, -0.4)
  // gives sqrt(2500.2225), about 50.002.
  s.baseline_mm = std::sqrt(fit.T[0] * fit.T[0] + fit.T[1] * fit.T[1] + fit.T[2] * fit.T[2]);
  return s;
}

std::optional<std::uint64_t> parse_check_cond_pose_index(std::string_view text) {
  // Both markers are required: text without CALIB_CHECK_COND is not this check's error, even if it
  // names an input array.
  if (text.find("CALIB_CHECK_COND") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view marker = "input array ";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  // At least one digit must follow the marker directly, and parsing stops at the first non-digit,
  // so "input array 12)" gives 12.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Refuses a number that would overflow 64 bits instead of letting it wrap: value must not
    // exceed (max - digit) / 10 before the shift.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string describe_monocular_failure(std::string_view eye_label, const std::vector<std::string>& pose_labels,
                                       std::string_view error_text, const std::optional<std::string>& note) {
  // Fallback wording, used when no index can be parsed.
  std::string pose = "one of the poses";
  if (const auto index = parse_check_cond_pose_index(error_text)) {
    // Counted from 1 for people; the largest index has no 64-bit successor.
    const std::string number = *index == std::numeric_limits<std::uint64_t>::max()
                                   ? std::string("18446744073709551616")
                                   : fmt::format("{}", *index + 1);
    // The label is added only when the index is within pose_labels. With three labels, index 2
    // gives "pose 3 (label)" and index 5 gives "pose 6".
    pose = *index < pose_labels.size() ? fmt::format("pose {} ({})", number, pose_labels[*index])
                                       : fmt::format("pose {}", number);
  }
  const std::string note_part = note ? fmt::format("; {}", *note) : std::string();
  // Only the conditioning error gets the advice about board size; any other error gets the short
  // form.
  if (error_text.find("CALIB_CHECK_COND") != std::string_view::npos)
    return fmt::format(
        "{} monocular calibration is ill-conditioned: the corners of {} make the extrinsics system ill-conditioned{}. "
        "Moving the chessboard closer or using a larger board (so each view's pitch is >= 20 px), or re-capturing "
        "this pose, will resolve it. OpenCV call failed: {}",
        eye_label, pose, note_part, error_text);
  return fmt::format("{} monocular calibration failed ({}){}. OpenCV call failed: {}", eye_label, pose, note_part,
                     error_text);
}

}  // namespace calib
