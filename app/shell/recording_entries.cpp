/*
 * Builds the warning diagnostic for a recording finalized because its camera was removed, passing
 * the caller's clock on to diagnostic_entry.
 */
#include "app/shell/recording_entries.h"

namespace shell {

DiagnosticEntry recording_stopped_device_removed_entry(const base::Clock& clock) {
  return diagnostic_entry(DiagnosticSeverity::warning, "record", "RECORDING_STOPPED_DEVICE_REMOVED",
                          "logs.recordingStopped",
                          "active camera was removed; recording was finalized before session teardown", clock);
}

}  // namespace shell
