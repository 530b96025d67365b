#pragma once
// The quality of a solved calibration: measurements of the solution on the
// captured corners, the seven gates P1..P7, their levels and verdict, and
// quality_report.json.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calib/corners.h"
#include "calib/mesh.h"
#include "calib/solve.h"

namespace calib {

// The [calibration] settings the engine uses.
struct CalibrationConfig {
  double spacing_mm = 0;
  std::uint32_t min_pairs = 0;
  double expect_baseline_mm = 0;
  double baseline_tolerance_mm = 0;
};

// One captured pose as the package sees it: its corners in board order.
struct CapturedPose {
  std::string label;
  std::vector<Point2> left;
  std::vector<Point2> right;
};

struct PackageRequest {
  std::filesystem::path capture_dir;
  std::filesystem::path calib_dir;
  CalibrationConfig config;
  std::vector<CapturedPose> poses;
  std::uint64_t corners_per_row = 0;
  std::uint64_t rows = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

enum class GateLevel { pass, missing, fail };  // in order of severity
const char* gate_level_text(GateLevel level);

struct GateMetric {
  std::string name;
  std::optional<double> value;
  std::string limit;
  GateLevel level = GateLevel::pass;
  std::optional<std::string> unit;
  std::optional<std::string> detail;
};

struct QualityGate {
  std::string code;
  GateLevel level = GateLevel::pass;
  std::vector<GateMetric> metrics;
};

struct EpipolarResidual {
  double mean = 0;
  double max = 0;
  std::uint64_t count = 0;
};

struct ChessboardPitch {
  double median = 0;
  double min = 0;
};

struct QualityReport {
  std::string capture_path;
  std::string calib_path;
  std::array<std::uint64_t, 2> pattern_inner_corners{};
  double spacing_mm = 0;
  std::uint64_t captured_poses = 0;
  std::array<std::uint64_t, 2> image_size{};
  std::uint64_t valid_poses = 0;
  double left_rms_px = 0, right_rms_px = 0, stereo_rms_px = 0;
  std::array<double, 4> left_camera_intrinsics{}, right_camera_intrinsics{};
  std::array<double, 3> translation_mm{};  // TX, TY, TZ; the norm is derived
  double baseline_mm = 0;
  double expect_baseline_mm = 0;
  double baseline_tolerance_mm = 0;
  std::optional<ValidRoi> valid_roi;
  std::optional<double> valid_roi_ratio;
  std::optional<EpipolarResidual> epipolar_residual_px;
  std::optional<ChessboardPitch> chessboard_pitch_px;
  std::vector<QualityGate> gates;
  GateLevel gate_level = GateLevel::pass;
};

// Residual |v_left - v_right| of corresponding corners after rectification.
std::optional<EpipolarResidual> measure_epipolar_residual(const std::vector<CapturedPose>& poses,
                                                          const StereoSolution& solution);
// Neighbour distances along the rows of the left corners.
std::optional<ChessboardPitch> measure_chessboard_pitch(const std::vector<CapturedPose>& poses,
                                                        std::uint64_t corners_per_row);

struct GateResult {
  std::vector<QualityGate> gates;
  GateLevel overall = GateLevel::pass;
};
// The seven gates from the report's values (its gates are not read).
GateResult build_quality_gates(const QualityReport& report, std::uint64_t captured_poses);

// The whole report for a request and its solution, gates included.
QualityReport build_quality_report(const PackageRequest& request, const StereoSolution& solution,
                                   const std::optional<ValidRoi>& roi);

std::string gate_verdict_text(const QualityReport& report);

// Two-space pretty JSON in the report's key order, without a final LF.
std::string write_quality_report_json(const QualityReport& report);

// Shortest text that reads back to the value ("0.5", "50").
std::string shortest_number(double value);

}  // namespace calib
