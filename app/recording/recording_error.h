#pragma once
// The one error of the recorder, the recording worker and the calibration
// snapshot's geometry checks, and the recorder's state. Their display texts
// reach the page as they stand.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace recording {

enum class RecorderState : std::uint8_t {
  idle = 0,        // never handed out in this state
  recording = 1,   // messages may be written
  finalized = 2,   // finished and renamed to the final name
  incomplete = 3,  // finished but still under its ".part" name
};

std::string_view display_name(RecorderState state);

struct RecordingError {
  struct DestinationExtension {};
  struct EmptySelection {};
  struct State {
    RecorderState actual;
    RecorderState expected;
  };
  struct SelectionMismatch {};
  struct InvalidSetting {
    std::string key;
  };
  struct TimestampBeforeAnchor {};
  struct TimestampOverflow {};
  struct Geometry {
    std::string text;
  };
  struct Io {
    std::string text;  // the system's I/O error text
  };
  struct Mcap {
    std::string text;  // the MCAP writer's own error text
  };

  std::variant<DestinationExtension, EmptySelection, State, SelectionMismatch, InvalidSetting, TimestampBeforeAnchor,
               TimestampOverflow, Geometry, Io, Mcap>
      kind;

  // The display text.
  std::string text() const;

  // An existing final file: an I/O error of the already-exists kind.
  static RecordingError final_exists() { return {Io{"final MCAP destination already exists"}}; }
  // Calibration geometry that cannot be recorded (a singular rotation, say).
  static RecordingError geometry(const char* text) { return {Geometry{text}}; }
};

}  // namespace recording
