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

  std::variant<DestinationInvalid, FrameSetIncomplete, DepthInvalid, AlreadyExists, Io, Png, Metadata> kind;

  // "snapshot destination must be an existing directory", …
  std::string text() const;
  // SNAPSHOT_DESTINATION_INVALID, …; Io and Png share SNAPSHOT_IO_FAILED.
  shell::StaticText code() const;
};

// code and raw from the error, "errors.recordingFailed", "actions.retry",
// retryable, subsystem record.
shell::CommandError snapshot_command_error(const SnapshotError& error);

}  // namespace capture
