#include "app/shell/support_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "app/shell/path_names.h"
#include "base/result.h"

namespace shell {
namespace {

constexpr StaticText kInvalidPath = "DIAGNOSTICS_EXPORT_INVALID_PATH";
constexpr StaticText kExists = "DIAGNOSTICS_EXPORT_EXISTS";
constexpr StaticText kWriteFailed = "DIAGNOSTICS_EXPORT_WRITE_FAILED";
constexpr StaticText kFinalizeFailed = "DIAGNOSTICS_EXPORT_FINALIZE_FAILED";
constexpr std::string_view kBundleExists = "support bundle already exists; choose a new path";
constexpr std::string_view kPartialExists = "incomplete support bundle already exists; choose a new path";
constexpr std::string_view kRecordName = "struct ExportDiagnosticsRequest";

std::unexpected<CommandError> refuse(StaticText code, std::string_view text) {
  return std::unexpected(command_error(code, ErrorSubsystem::diagnostics, text));
}

bool name_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

CommandError write_error_reply(const base::AtomicWriteError& error) {
  using Kind = base::AtomicWriteError::Kind;
  switch (error.kind) {
    case Kind::final_exists: return command_error(kExists, ErrorSubsystem::diagnostics, kBundleExists);
    case Kind::temporary_exists: return command_error(kExists, ErrorSubsystem::diagnostics, kPartialExists);
    case Kind::invalid_path:
    case Kind::create_failed:
    case Kind::write_failed:
    case Kind::sync_failed: return diagnostics_io_error(kWriteFailed, error.os_code);
    // The bundle is not in place. (A failed folder flush after the rename
    // is a finished export, answered with its warning before this.)
    case Kind::rename_failed:
    case Kind::directory_sync_failed: return diagnostics_io_error(kFinalizeFailed, error.os_code);
  }
  base::invariant_failed("AtomicWriteError holds a kind outside its enumeration");
}

}  // namespace

std::expected<ExportDiagnosticsRequest, base::json::Error> read_export_diagnostics_request(
    const base::json::Value& value) {
  if (value.is_object()) return ExportDiagnosticsRequest{.path = TRY(base::json::string_field(value, "path"))};
  if (value.is_array()) {
    if (value.size() != 1) {
      return std::unexpected(
          base::json::Error{fmt::format("invalid length {}, expected {} with 1 element", value.size(), kRecordName)});
    }
    return ExportDiagnosticsRequest{.path = TRY(base::json::as_string(value[0]))};
  }
  return std::unexpected(
      base::json::Error{fmt::format("invalid type: {}, expected {}", base::json::describe(value), kRecordName)});
}

base::json::Value support_bundle_json(std::uint64_t device_change_epoch,
                                      const std::vector<DiagnosticEntryView>& views) {
  base::json::Value bundle = base::json::Value::object();
  bundle["deviceChangeEpoch"] = std::to_string(device_change_epoch);
  bundle["diagnostics"] = diagnostic_entry_json(views);
  bundle["schemaVersion"] = 1;
  return bundle;
}

std::string support_bundle_partial_path(const std::string& path) {
  const auto split = split_file_name(path);
  if (!split) return path + ".json.part";
  return (std::filesystem::path(split->parent) / with_extension(split->file_name, "json.part")).string();
}

std::expected<base::json::Ordered, CommandError> export_diagnostics(DiagnosticsLog& log,
                                                                    std::uint64_t device_change_epoch,
                                                                    const ExportDiagnosticsRequest& request,
                                                                    ExportOptions options) {
  const std::string& path = request.path;  // only the blank test trims it
  const auto split = split_file_name(path);
  if (is_blank(path) || !split) return refuse(kInvalidPath, "select a JSON support-bundle path");
  if (name_exists(path)) return refuse(kExists, kBundleExists);
  // A bare file name has the empty parent, which is not a directory: the
  // bundle's place is always chosen, never the process's working directory.
  if (split->parent.empty() || !is_directory(split->parent)) {
    return refuse(kInvalidPath, "support bundle parent directory does not exist");
  }

  const auto views = TRY(diagnostics_snapshot(log));
  const std::string text = base::json::dump_pretty(support_bundle_json(device_change_epoch, views));

  const std::string partial_name = with_extension(split->file_name, "json.part");
  const std::filesystem::path directory(split->parent);
  if (name_exists((directory / partial_name).string())) return refuse(kExists, kPartialExists);

  // The writer creates the partial exclusively without following links,
  // removes it again on any failure, and never replaces a final name that
  // appeared meanwhile; a partial it did not create is never touched.
  const std::filesystem::path bundle = directory / split->file_name;
  const auto written = base::write_file_atomically(bundle, text,
                                                   base::AtomicWriteOptions{
                                                       .temporary_name = partial_name,
                                                       .existing_final = base::ExistingFinal::refuse,
                                                       .mode = 0666,
                                                       .ops = options.ops,
                                                   });
  if (!written && written.error().kind == base::AtomicWriteError::Kind::directory_sync_failed) {
    // The bundle stands complete under its name; only its folder's flush
    // failed. As with a recording or a snapshot, the export is done and the
    // user hears that it may not be on disk yet: a retry would only meet
    // the bundle itself.
    base::json::Ordered warned = base::json::Ordered::object();
    warned["warning"] = fmt::format("support bundle written to {}, but it may not be on disk yet: {}", bundle.string(),
                                    written.error().message);
    return warned;
  }
  if (!written) return std::unexpected(write_error_reply(written.error()));
  return base::json::Ordered();
}

}  // namespace shell
