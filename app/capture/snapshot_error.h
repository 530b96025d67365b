#pragma once
// The one error of the snapshot writer, its display texts and its codes
// towards the page.

#include <cstdint>
#include <string>
#include <variant>

#include "app/shell/command_error.h"

namespace capture {

struct SnapshotError {
  struct DestinationInvalid {};
  struct FrameSetIncomplete {
    std::uint32_t stream_id;  // the first required stream that is missing
  };
  struct DepthInvalid {};
  struct AlreadyExists {
    std::string path;  // the final directory
  };
  struct Io {
    std::string text;  // the system's error, with what we were doing
  };
  struct Png {
    std::string text;  // the PNG encoder's own message
  };
  struct Metadata {
    std::string text;  // the JSON writer's message
  };
  // The snapshot stands complete under its final name, but flushing the
  // destination folder failed, so the rename may not survive a power loss.
  struct NotDurable {
    std::string path;  // the final directory
    std::string text;  // the system's error, with what we were doing
  };

  std::variant<DestinationInvalid, FrameSetIncomplete, DepthInvalid, AlreadyExists, Io, Png, Metadata, NotDurable>
      kind;

  // "snapshot destination must be an existing directory", …
  std::string text() const;
  // SNAPSHOT_DESTINATION_INVALID, …; Io, Png and NotDurable share SNAPSHOT_IO_FAILED.
  shell::StaticText code() const;
};

// code and raw from the error, "errors.recordingFailed", "actions.retry",
// retryable, subsystem record; NotDurable offers no retry, which could only
// find the snapshot already there.
shell::CommandError snapshot_command_error(const SnapshotError& error);

}  // namespace capture
