/*
 * Renders the recorder's states and errors as the display texts the page shows. Each state gets
 * one fixed name, and each error kind gets one sentence, with the kinds that carry fields
 * formatting them in.
 */
#include "app/recording/recording_error.h"

#include <fmt/format.h>

namespace recording {

std::string_view display_name(RecorderState state) {
  switch (state) {
    case RecorderState::idle:
      return "Idle";
    case RecorderState::recording:
      return "Recording";
    case RecorderState::finalized:
      return "Finalized";
    case RecorderState::incomplete:
      return "Incomplete";
  }
  // A value outside the four enumerators, such as one produced by a cast, reads as "Idle".
  return "Idle";
}

std::string RecordingError::text() const {
  // Render has one overload per variant alternative, so std::visit will not compile if a kind is
  // added without a text.
  struct Render {
    std::string operator()(const DestinationExtension&) const { return "recording destination must end with .mcap"; }
    std::string operator()(const EmptySelection&) const { return "recording selection cannot be empty"; }
    std::string operator()(const State& s) const {
      // Example: "recorder is Incomplete, expected Recording".
      return fmt::format("recorder is {}, expected {}", display_name(s.actual), display_name(s.expected));
    }
    std::string operator()(const SelectionMismatch&) const {
      return "frame set selection differs from the recording selection";
    }
    std::string operator()(const InvalidSetting& s) const {
      return fmt::format("setting {} does not contain valid JSON", s.key);
    }
    std::string operator()(const TimestampBeforeAnchor&) const {
      return "device timestamp precedes the session clock anchor";
    }
    std::string operator()(const TimestampOverflow&) const { return "timestamp conversion overflow"; }
    std::string operator()(const Geometry& g) const { return fmt::format("recording geometry failed: {}", g.text); }
    std::string operator()(const Io& e) const { return fmt::format("recording I/O failed: {}", e.text); }
    std::string operator()(const Mcap& e) const { return fmt::format("MCAP operation failed: {}", e.text); }
  };
  return std::visit(Render{}, kind);
}

}  // namespace recording
