/*
 * Maps each SnapshotError alternative to a user text and a stable code, then joins the two into a
 * record-subsystem CommandError. text() and code() visit the same variant, so each alternative
 * needs a case in both.
 */
#include "app/capture/snapshot_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace capture {

std::string SnapshotError::text() const {
  return std::visit(
      base::Overloaded{
          [](const DestinationInvalid&) -> std::string { return "snapshot destination must be an existing directory"; },
          [](const FrameSetIncomplete& e) {
            // The missing stream is named by its numeric id.
            return fmt::format("snapshot frame set is missing required stream {}", e.stream_id);
          },
          [](const DepthInvalid&) -> std::string {
            return "snapshot depth payload does not match its stride and geometry";
          },
          [](const AlreadyExists& e) { return fmt::format("snapshot destination already exists: {}", e.path); },
          [](const Io& e) { return fmt::format("snapshot I/O failed: {}", e.text); },
          [](const Png& e) { return fmt::format("snapshot PNG encoding failed: {}", e.text); },
          [](const Metadata& e) { return fmt::format("snapshot metadata serialization failed: {}", e.text); },
      },
      kind);
}

shell::StaticText SnapshotError::code() const {
  // Png shares SNAPSHOT_IO_FAILED with Io, so a client can tell the two apart only by the text.
  return std::visit(base::Overloaded{
                        [](const DestinationInvalid&) -> shell::StaticText { return "SNAPSHOT_DESTINATION_INVALID"; },
                        [](const FrameSetIncomplete&) -> shell::StaticText { return "SNAPSHOT_FRAME_SET_INCOMPLETE"; },
                        [](const DepthInvalid&) -> shell::StaticText { return "SNAPSHOT_DEPTH_INVALID"; },
                        [](const AlreadyExists&) -> shell::StaticText { return "SNAPSHOT_ALREADY_EXISTS"; },
                        [](const Io&) -> shell::StaticText { return "SNAPSHOT_IO_FAILED"; },
                        [](const Png&) -> shell::StaticText { return "SNAPSHOT_IO_FAILED"; },
                        [](const Metadata&) -> shell::StaticText { return "SNAPSHOT_METADATA_FAILED"; },
                    },
                    kind);
}

shell::CommandError snapshot_command_error(const SnapshotError& error) {
  // Every snapshot failure goes out under the record subsystem, with the code from code() and the
  // message from text().
  return shell::command_error_from_text(error.code(), shell::ErrorSubsystem::record, error.text());
}

}  // namespace capture
