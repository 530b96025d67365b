/*
 * Finds the newest successful calibration run under the station output root and summarises it.
 * latest_station_calibration lists the run directories, sorts them by name and walks them from the
 * last. It reads each run_manifest.json with read_json_object and hands the first whose status is
 * succeeded to summary_of. summary_of adds the finish time and, from calib/quality_report.json,
 * the baseline. Unreadable or unsuccessful runs are skipped, and only a failure to list the root
 * is an error.
 */
#include "app/station/config/calibration_summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unique_fd.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// A manifest or quality report is a few kilobytes; anything larger, or
// anything that is not a regular file (a FIFO would block the read), is not
// one of ours.
constexpr std::uint64_t kMaxDocumentBytes = 1024 * 1024;

std::optional<base::json::Value> read_json_object(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat check below then refuses.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st;
  // The checks use the descriptor already opened, so the file that is measured is the same file
  // that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxDocumentBytes) return std::nullopt;  // it grew while we read
  }
  auto value = base::json::parse_strict(text);
  // Valid JSON that is not an object, such as an array, is treated as no document.
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Only a non-negative JSON integer gives text; a float, a string or -1 gives nullopt.
std::optional<std::string> finished_text(const base::json::Value& manifest) {
  const auto it = manifest.find("finished_unix_s");
  if (it == manifest.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as 64-bit unsigned first, so a value above the signed 64-bit maximum
  // keeps its digits.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return std::to_string(value);
}

CalibrationSummary summary_of(const fs::path& run_dir, const base::json::Value& manifest) {
  CalibrationSummary out;
  out.run_dir = path_text(run_dir);
  out.finished_unix_s = finished_text(manifest);
  const fs::path report_path = run_dir / "calib" / "quality_report.json";
  const auto report = read_json_object(report_path);
  // With no report the iterator is default-constructed and never compared, because the condition
  // below tests report first.
  const auto baseline = report ? report->find("baseline_mm") : base::json::Value::const_iterator();
  if (report && baseline != report->end() && baseline->is_number()) {
    // A baseline of 12.5 becomes the text 12.500.
    out.baseline_mm = fmt::format("{:.3f}", baseline->get<double>());
    out.note = fmt::format("quality_report.json from {}", path_text(report_path));
  } else {
    // A missing report, a missing baseline_mm or a baseline that is not a number all get this note
    // and leave baseline_mm empty.
    out.note = fmt::format("{} is a successful run, but it has no quality_report.json (the baseline cannot be read)",
                           path_text(run_dir));
  }
  return out;
}

}  // namespace

std::expected<CalibrationSummary, ConfigLocateError> latest_station_calibration(
    const std::optional<fs::path>& config_path) {
  std::optional<fs::path> path = config_path;
  if (!path) {
    auto located = station_config_path();
    if (!located) return std::unexpected(located.error());
    path = std::move(*located);
  }
  const fs::path root = station_output_root(path);
  std::error_code ec;
  // The error_code overloads do not throw: a missing or unreadable root, or a failed step, sets ec
  // and ends the loop.
  fs::directory_iterator entries(root, ec);
  std::vector<fs::path> runs;
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    std::error_code type_error;
    // An entry whose type cannot be read is skipped rather than failing the listing.
    if (entries->is_directory(type_error) && !type_error) runs.push_back(entries->path());
  }
  if (ec) {
    return std::unexpected(ConfigLocateError{
        .message = fmt::format("failed to read station run directory {}: {}", path_text(root), ec.message()),
        .code = "station_config"});
  }
  // Run directories are named by their start time, so the byte-wise last is
  // the newest.
  std::sort(runs.begin(), runs.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // Newest first: a newer run that failed or has no readable manifest is passed over in favour of
  // an older success.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const auto manifest = read_json_object(*run / "run_manifest.json");
    if (!manifest) continue;
    const auto status = manifest->find("status");
    if (status == manifest->end() || !status->is_string() || status->get<std::string>() != "succeeded") continue;
    return summary_of(*run, *manifest);
  }
  // Finding no successful run is not an error; the summary then carries only the note.
  return CalibrationSummary{.note = fmt::format("{} has no successful calibration yet", path_text(root)),
                            .baseline_mm = std::nullopt,
                            .finished_unix_s = std::nullopt,
                            .run_dir = std::nullopt};
}

}  // namespace station
