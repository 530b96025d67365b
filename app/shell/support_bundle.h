#pragma once
// The support bundle: the diagnostics log saved by the user as one JSON
// document (keys sorted, two-space indent, no final line feed), written
// through "{name}.json.part" and renamed into place without replacing
// anything.

#include <cstdint>
#include <expected>
#include <string>

#include "app/shell/command_error.h"
#include "app/shell/diagnostics_log.h"
#include "base/atomic_file.h"
#include "base/json.h"

namespace shell {

struct ExportDiagnosticsRequest {
  std::string path;
};

// Reads the request record from its object form {"path": …} or its array form
// [path]; unknown keys are ignored. Errors name the record as
// "struct ExportDiagnosticsRequest".
std::expected<ExportDiagnosticsRequest, base::json::Error> read_export_diagnostics_request(
    const base::json::Value& value);

// The bundle document: deviceChangeEpoch (decimal string), diagnostics, schemaVersion 1.
base::json::Value support_bundle_json(std::uint64_t device_change_epoch,
                                      const std::vector<DiagnosticEntryView>& views);

// The partial file's path: the extension replaced by "json.part"
// (/tmp/a.json and /tmp/a.txt both give /tmp/a.json.part).
std::string support_bundle_partial_path(const std::string& path);

struct ExportOptions {
  const base::FileOps* ops = nullptr;  // test seam; null means the real system calls
};

// export_diagnostics: null; {"warning": …} when the bundle stands complete
// but its folder could not be flushed, so it may not be on disk yet; or the
// CommandError to reject with. The log's lock is held only while its entries
// are copied; the file is written without it.
std::expected<base::json::Ordered, CommandError> export_diagnostics(DiagnosticsLog& log,
                                                                    std::uint64_t device_change_epoch,
                                                                    const ExportDiagnosticsRequest& request,
                                                                    ExportOptions options = {});

}  // namespace shell
