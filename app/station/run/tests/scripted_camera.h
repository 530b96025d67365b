#pragma once
// A camera link that answers each grab with the next scripted pair (the last
// one repeats), and flat chessboard pictures drawn straight in pixels.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app/station/source/camera_link.h"
#include "calib/image.h"
#include "calib/testing/synthetic_rig.h"

namespace station::testing {

using ScriptedGrab = std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError>;

class ScriptedCamera final : public CameraLink {
 public:
  void push(ScriptedGrab grab) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(grab));
  }
  // Called on the grabbing thread with the grab's number (1, 2, ...); set
  // before the run starts.
  std::function<void(std::size_t)> on_grab;

  std::size_t grabs() {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override {
    ScriptedGrab grab = std::unexpected(CameraLinkError::internal("script ended"));
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = ++grabs_;
      if (!script_.empty()) grab = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    if (on_grab) on_grab(number);
    return grab;
  }
  std::expected<StationFrame, CameraLinkError> frame(StationPane) override {
    return std::unexpected(CameraLinkError::internal("not scripted"));
  }
  bool is_live(StationPane) override { return true; }
  std::optional<std::string> unavailable_reason(StationPane) override { return std::nullopt; }
  CameraStatus status(StationPane) override { return {.live = true, .reason = std::nullopt}; }
  std::string describe() override { return "scripted"; }

 private:
  std::mutex mutex_;
  std::deque<ScriptedGrab> script_;
  std::size_t grabs_ = 0;
};

// A board of (cols+1) x (rows+1) squares of `square` pixels whose first inner
// corner sits at (x, y), on white.
inline calib::GrayImage flat_board(std::uint32_t cols, std::uint32_t rows, double x, double y, int square = 24,
                                   std::uint32_t width = 320, std::uint32_t height = 240) {
  calib::GrayImage image{.width = width, .height = height, .pixels = std::vector<std::uint8_t>(width * height, 230)};
  const double left = x - square;
  const double top = y - square;
  for (std::uint32_t py = 0; py < height; ++py) {
    for (std::uint32_t px = 0; px < width; ++px) {
      const double u = (px + 0.5 - left) / square;
      const double v = (py + 0.5 - top) / square;
      if (u < 0 || v < 0 || u >= cols + 1 || v >= rows + 1) continue;
      if ((static_cast<int>(u) + static_cast<int>(v)) % 2 == 0) image.pixels[py * width + px] = 20;
    }
  }
  return image;
}

inline StationFrame png_frame(const calib::GrayImage& image) {
  return station_frame::Image{calib::testing::encode_png_gray(image)};
}

inline ScriptedGrab board_pair(double x, double y, std::uint32_t cols = 4, std::uint32_t rows = 3) {
  const calib::GrayImage image = flat_board(cols, rows, x, y);
  return std::pair{png_frame(image), png_frame(image)};
}

// A small picture without a board: detection fails fast.
inline ScriptedGrab blank_pair() {
  const calib::GrayImage image{.width = 64, .height = 48, .pixels = std::vector<std::uint8_t>(64 * 48, 128)};
  return std::pair{png_frame(image), png_frame(image)};
}

}  // namespace station::testing
