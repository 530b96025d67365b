#pragma once
// What the station reads from the camera, and the one error type of every
// station source operation. The link itself only reads the live session; the
// station never opens the camera.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace station {

// Used as an index: 0 left eye, 1 right eye, 2 depth.
enum class StationPane : std::uint8_t { Left = 0, Right = 1, Depth = 2 };
inline constexpr StationPane kAllPanes[] = {StationPane::Left, StationPane::Right, StationPane::Depth};

// "left eye", "right eye", "depth".
std::string_view pane_display_name(StationPane pane);

enum class PaneFormat : std::uint8_t { Jpeg = 0, Depth16Le = 1 };
// "Jpeg", "Depth16Le".
std::string_view pane_format_name(PaneFormat format);

namespace station_frame {
// One whole encoded picture (JPEG from the live feed; PNG accepted by readers).
struct Image {
  std::vector<std::uint8_t> bytes;
};
// Millimetres, row-major, no padding; 0 and 65535 mean no measurement.
struct DepthMap {
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t range_min = 0;
  std::uint16_t range_max = 0;
  std::uint8_t reserved = 0;
};
}  // namespace station_frame
using StationFrame = std::variant<station_frame::Image, station_frame::DepthMap>;

struct CameraStatus {
  bool live = false;
  std::optional<std::string> reason;  // only when not live
};

namespace link_error {
struct Coded {
  std::string message;
  std::optional<std::string> detail;
  std::string_view code;  // a static snake_case text
};
struct Internal {
  std::string text;
};
struct Io {
  std::error_code error;
};
}  // namespace link_error

struct CameraLinkError {
  std::variant<link_error::Coded, link_error::Internal, link_error::Io> detail;

  // Coded: its message; Internal: "bridge internal error: {}"; Io: "HTTP
  // read/write error: {}".
  std::string message() const;
  // The coded error's code, "internal" for the other two forms.
  std::string_view code() const;
  // Only a coded error may carry one.
  const std::optional<std::string>* detail_text() const;

  static CameraLinkError coded(std::string message, std::string_view code,
                               std::optional<std::string> detail = std::nullopt) {
    return CameraLinkError{link_error::Coded{std::move(message), std::move(detail), code}};
  }
  static CameraLinkError internal(std::string text) { return CameraLinkError{link_error::Internal{std::move(text)}}; }
  static CameraLinkError io(std::error_code error) { return CameraLinkError{link_error::Io{error}}; }
};

inline constexpr std::string_view kFrameUnavailable = "frame_unavailable";

// Coded "{pane} pane unavailable: {text}", code frame_unavailable, no detail.
CameraLinkError pane_unavailable_error(StationPane pane, std::string_view text);

// What the link says while no live session runs (171 characters).
extern const std::string_view kLiveSessionNotRunning;

// The station's window onto the live session. Any thread may call it.
class CameraLink {
 public:
  virtual ~CameraLink() = default;
  virtual std::expected<StationFrame, CameraLinkError> frame(StationPane pane) = 0;
  virtual std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() = 0;
  virtual bool is_live(StationPane pane) = 0;
  virtual std::optional<std::string> unavailable_reason(StationPane pane) = 0;
  virtual CameraStatus status(StationPane pane) = 0;
  virtual std::string describe() = 0;
};

// A link that answers as the session link does while no live session runs.
// For processes and tests without a live session behind the link.
class NotRunningCameraLink final : public CameraLink {
 public:
  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override;
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override;
  bool is_live(StationPane) override { return false; }
  std::optional<std::string> unavailable_reason(StationPane) override;
  CameraStatus status(StationPane pane) override;
  std::string describe() override;
};

}  // namespace station
