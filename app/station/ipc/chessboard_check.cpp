/*
 * Answers the station's chessboard check: it reads the pattern text, grabs one left-eye frame from
 * the source's camera link, decodes it to greyscale, runs the OpenCV chessboard detector and turns
 * the found corners into a JSON answer. Each step that can fail ends the call with its own coded
 * station error, so the page can tell a bad pattern from a missing camera, a depth frame, a decode
 * error or a board not found. chessboard_detection builds the success object from the corners
 * alone, so it can be called without a camera. chessboard_task_failed wraps the text of a worker
 * task that threw.
 */
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "app/station/ipc/camera_commands.h"
#include "app/station/ipc/chessboard_detection.h"
#include "app/station/ipc/corner_bounds.h"
#include "app/station/ipc/reply.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"

namespace station {
namespace {

constexpr std::string_view kDefaultPattern = "8x6";

// JSON has no NaN or infinity: such a value is written null.
base::json::Value number(double value) {
  // Keeps the answer valid JSON: a NaN centre or margin, which corner_bounds gives when every
  // corner is NaN, becomes null instead of a non-number.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

base::json::Value point(double x, double y) { return base::json::Value::array({number(x), number(y)}); }

StationAnswer fail(std::string_view code, std::string error) {
  return std::unexpected(station_reply_error(code, error));
}

}  // namespace

StationAnswer chessboard_detection(const ChessboardPattern& pattern, std::uint32_t width, std::uint32_t height,
                                   std::span<const calib::Point2> found) {
  const auto bounds = corner_bounds(found, width, height);
  // corner_bounds refuses only an empty corner list or a zero picture side, so this fires when the
  // detector reports success with no corners; it reuses the not-found code.
  if (!bounds) return fail("chessboard_not_found", "chessboard found but no corners were returned (internal error)");
  base::json::Value corners = base::json::Value::array();
  for (const calib::Point2& corner : found) corners.push_back(point(corner.x, corner.y));
  // A plain map: its keys come out in byte order, as every station object's.
  base::json::Value out = base::json::Value::object();
  out["center"] = point(bounds->centre_x, bounds->centre_y);
  out["corners"] = std::move(corners);
  out["image"] = {{"height", height}, {"width", width}};
  // Example: corners spanning x 100..300 and y 50..250 in a 640x480 picture give center [200, 150]
  // and margin min(100, 50, 340, 230) = 50.
  out["margin_px"] = number(edge_margin(*bounds));
  out["ok"] = true;
  out["pattern"] = {{"cols", pattern.cols}, {"rows", pattern.rows}};
  return out;
}

StationAnswer run_detect_station_chessboard(StationSource& source, std::optional<std::string_view> pattern_text) {
  const std::string_view text = pattern_text.value_or(kDefaultPattern);
  auto pattern = parse_chessboard_pattern(text);
  if (!pattern) return fail(kInvalidPattern, std::move(pattern.error()));

  auto camera = source.camera_link();
  if (!camera) {
    return fail("station_no_camera", "the current station source has no camera link: cannot find a chessboard");
  }
  auto frame = camera->frame(StationPane::Left);
  if (!frame) {
    return fail("chessboard_frame_unavailable", fmt::format("left eye frame grab failed: {}", frame.error().message()));
  }
  // The frame is a variant; only the Image alternative carries encoded bytes the decoder can read.
  const auto* image = std::get_if<station_frame::Image>(&*frame);
  if (image == nullptr) {
    return fail("chessboard_frame_unavailable",
                "the left eye returned a depth frame; chessboard detection needs a full image");
  }
  auto grey = calib::decode_grayscale_image(image->bytes);
  if (!grey) {
    return fail("chessboard_decode_failed", fmt::format("left eye decode failed: {}", calib::to_text(grey.error())));
  }
  auto board = calib::detect_chessboard_opencv(*grey, pattern->cols, pattern->rows);
  if (!board) {
    return fail("chessboard_not_found",
                fmt::format("chessboard detection on the left eye failed: {}", calib::to_text(board.error())));
  }
  // The corners are measured against the decoded picture's own size.
  return chessboard_detection(*pattern, grey->width, grey->height, board->corners);
}

base::json::Value chessboard_task_failed(std::string_view failure) {
  return station_reply_error(
      "chessboard_task_failed",
      fmt::format("chessboard detection task failed (the blocking task did not end normally): {}", failure));
}

}  // namespace station
