#pragma once
// Diagnostics entries that the recording side contributes to the log.

#include "app/shell/diagnostics_log.h"

namespace shell {

// The active camera went away and its recording was finalized before the
// session was torn down. Warning, subsystem "record", no action and not
// retryable: the caller sets those (the device refresh offers a refresh).
DiagnosticEntry recording_stopped_device_removed_entry(const base::Clock& clock = base::system_clock());

}  // namespace shell
