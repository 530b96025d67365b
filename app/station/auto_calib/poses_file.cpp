/*
 * Reads, checks, edits and writes the auto-calibration positions file. Reading flows from
 * read_bounded through parse_auto_poses, which is strict JSON with a depth cap followed by the
 * read_* helpers that build an AutoPosesFile field by field. It then reaches positions_from_text,
 * which checks version, pattern and content and otherwise hands back the empty state with a
 * message. During a run, stored_pose_counts, distance_entry and remember_pose_counts read and
 * update the in-memory AutoPositionState. write_auto_poses_file stamps version, pattern and time,
 * serialises through auto_poses_json, and replaces the file through a temporary beside it.
 */
#include "app/station/auto_calib/poses_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace station {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using json::Value;

// version, distances, one distance, its points, one count list: nothing
// deeper is ours.
constexpr std::size_t kMaxDepth = 6;

// Keeps only the message of a JSON library error, so every reader here reports plain strings.
std::unexpected<std::string> problem(json::Error error) { return std::unexpected(std::move(error.message)); }

// Accepts whatever as_u64 accepts, then refuses values above the uint16 range; e.g. 70000 fails
// here while 5000 passes, leaving the tighter per-joint bound to validate_auto_poses.
std::expected<std::uint16_t, std::string> read_count(const Value& value) {
  auto count = json::as_u64(value);
  if (!count) return problem(std::move(count.error()));
  if (*count > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(fmt::format("invalid value: {}, expected u16", json::describe(value)));
  }
  return static_cast<std::uint16_t>(*count);
}

// Any length is accepted here; the six-count rule is checked only in validate_auto_poses, so a
// pose with five counts still parses. The first bad element ends the read through TRY.
std::expected<std::vector<std::uint16_t>, std::string> read_counts(const Value& value) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(value)));
  std::vector<std::uint16_t> counts;
  for (const Value& item : value) counts.push_back(TRY(read_count(item)));
  return counts;
}

// A number, or null for one that was not finite when written.
std::expected<double, std::string> read_entry(const Value& value) {
  // The inverse of number_or_null on the write side: a non-finite entry is written as null and
  // read back as NaN, which validate_auto_poses then rejects.
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  auto number = json::as_f64(value);
  if (!number) return problem(std::move(number.error()));
  return *number;
}

// Requires exactly two rows of exactly two entries; a third row or column is an error, not
// ignored.
std::expected<Jacobian, std::string> read_jacobian(const Value& value) {
  auto pair_of = [](const Value& v) -> std::expected<void, std::string> {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", v.size()));
    return {};
  };
  TRY(pair_of(value));
  Jacobian out{};
  for (std::size_t row = 0; row < 2; ++row) {
    TRY(pair_of(value[row]));
    for (std::size_t column = 0; column < 2; ++column) out[row][column] = TRY(read_entry(value[row][column]));
  }
  return out;
}

// label and points are required and points must be an object; a bad count list in any pose fails
// the whole record.
std::expected<DistanceRecord, std::string> read_distance(const Value& value) {
  DistanceRecord out;
  auto label = json::string_field(value, "label");
  if (!label) return problem(std::move(label.error()));
  out.label = std::move(*label);
  auto points = json::field(value, "points");
  if (!points) return problem(std::move(points.error()));
  if (!(*points)->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a map", json::describe(**points)));
  }
  // points is a std::map, so pose names end up sorted whatever their order in the file.
  for (const auto& [pose, counts] : (*points)->items()) out.points[pose] = TRY(read_counts(counts));
  auto jacobian = json::optional_field(value, "jacobian");
  if (!jacobian) return problem(std::move(jacobian.error()));
  // Only when optional_field yields a member is a Jacobian read; otherwise the optional stays
  // empty.
  if (*jacobian != nullptr) out.jacobian = TRY(read_jacobian(**jacobian));
  return out;
}

// version, updatedAt and pattern are required but their values are not judged here; the caller
// compares version and pattern. A missing distances member leaves the list empty.
std::expected<AutoPosesFile, std::string> read_file_record(const Value& document) {
  AutoPosesFile out;
  auto version = json::u32_field(document, "version");
  if (!version) return problem(std::move(version.error()));
  out.version = *version;
  auto updated = json::string_field(document, "updatedAt");
  if (!updated) return problem(std::move(updated.error()));
  out.updated_at = std::move(*updated);
  auto pattern = json::string_field(document, "pattern");
  if (!pattern) return problem(std::move(pattern.error()));
  out.pattern = std::move(*pattern);
  auto distances = json::optional_field(document, "distances");
  if (!distances) return problem(std::move(distances.error()));
  if (*distances != nullptr) {
    if (!(*distances)->is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(**distances)));
    }
    for (const Value& distance : **distances) out.distances.push_back(TRY(read_distance(distance)));
  }
  return out;
}

// Used only to decide whether a label is blank; the stored label keeps its spaces. An all-blank
// string gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// os_code lets load_auto_positions tell a missing file (ENOENT) from every other failure, which
// gets a message.
struct ReadFailure {
  int os_code = 0;  // 0: not a system call's failure
  std::string text;
};

ReadFailure os_failure(int code) { return ReadFailure{code, base::os_error_text(code)}; }

std::expected<std::string, ReadFailure> read_bounded(const fs::path& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer that never comes.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_failure(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_failure(errno));
  // Directories, FIFOs and devices are refused before any read, so the non-blocking open never
  // leads to reading from a pipe.
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{0, "not a regular file"});
  const auto too_large = [] {
    return ReadFailure{0, fmt::format("larger than a positions file can be ({} bytes)", kMaxAutoPosesBytes)};
  };
  // A first check on the recorded size; e.g. a 2 MiB file is refused without reading a byte.
  if (info.st_size > static_cast<off_t>(kMaxAutoPosesBytes)) return std::unexpected(too_large());
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_failure(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may have grown since fstat.
    if (text.size() > kMaxAutoPosesBytes) return std::unexpected(too_large());
  }
  return text;
}

// Keeps the output valid JSON, which has no NaN or infinity.
Value number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

fs::path auto_poses_path(const fs::path& run_root) { return run_root / "auto-calib" / "poses.json"; }

// Nesting deeper than kMaxDepth is refused by parse_strict, which bounds the work on deeply nested
// input.
std::expected<AutoPosesFile, std::string> parse_auto_poses(std::string_view text) {
  auto document = json::parse_strict(text, kMaxDepth);
  if (!document) return problem(std::move(document.error()));
  return read_file_record(*document);
}

// Stops at the first problem, so the message names one fault; e.g. a label of two spaces fails as
// unnamed even if its counts are also bad.
std::expected<void, std::string> validate_auto_poses(const AutoPosesFile& file) {
  for (const DistanceRecord& distance : file.distances) {
    if (trim(distance.label).empty()) return std::unexpected(std::string("a distance has no name"));
    for (const auto& [pose, counts] : distance.points) {
      if (counts.size() != 6) {
        return std::unexpected(
            fmt::format("{}.{} does not have 6 counts (it has {})", distance.label, pose, counts.size()));
      }
      for (const std::uint16_t count : counts) {
        if (count > kMaxJointCount) {
          return std::unexpected(fmt::format("{}.{} counts are outside 0..=4095 (no truncation, no zero padding)",
                                             distance.label, pose));
        }
      }
    }
    if (distance.jacobian) {
      for (const auto& row : *distance.jacobian) {
        for (const double value : row) {
          if (!std::isfinite(value)) return std::unexpected(fmt::format("the jacobian of {} is not finite", distance.label));
        }
      }
    }
  }
  return {};
}

// Every early return leaves state.file at its defaults plus plan_pattern: version 1, no updatedAt,
// no distances. The checks run in the order parse, version, pattern, validation, so a file for
// another pattern is reported as such even when its counts are also invalid.
LoadedPositions positions_from_text(const fs::path& path, std::string_view text, std::string_view plan_pattern) {
  LoadedPositions out;
  out.state.path = path;
  out.state.file.pattern = std::string(plan_pattern);
  auto parsed = parse_auto_poses(text);
  if (!parsed) {
    out.message = fmt::format(
        "the auto-calibration position file is corrupt ({}): {}; ignoring the old positions, this calibration is "
        "unaffected",
        path.string(), parsed.error());
    return out;
  }
  if (parsed->version != kAutoPosesVersion) {
    out.message = fmt::format(
        "the auto-calibration position file has version {} (this program accepts only {}): ignoring the old positions",
        parsed->version, kAutoPosesVersion);
    return out;
  }
  if (parsed->pattern != plan_pattern) {
    out.message = fmt::format(
        "the auto-calibration position file belongs to chessboard \"{}\" but this run uses \"{}\": old positions are "
        "not reused",
        parsed->pattern, plan_pattern);
    return out;
  }
  if (auto valid = validate_auto_poses(*parsed); !valid) {
    out.message = fmt::format(
        "the auto-calibration position file is unusable ({}): ignoring the old positions, this calibration is "
        "unaffected",
        valid.error());
    return out;
  }
  // Only a file that passed every check replaces the defaults.
  out.state.file = std::move(*parsed);
  return out;
}

// A missing file gives the empty state with no message, so a first run is silent. Any other read
// failure, including a non-regular or oversized file, gives a message but the same empty state.
LoadedPositions load_auto_positions(const fs::path& path, std::string_view plan_pattern) {
  auto text = read_bounded(path);
  if (text) return positions_from_text(path, *text, plan_pattern);
  LoadedPositions out;
  out.state.path = path;
  out.state.file.pattern = std::string(plan_pattern);
  if (text.error().os_code != ENOENT) {
    out.message = fmt::format(
        "cannot read the auto-calibration position file ({}): {}; this run does not start from the old positions",
        path.string(), text.error().text);
  }
  return out;
}

// Only the first record whose label equals movement is consulted. If that record lacks the pose or
// holds a list whose size is not six, planned is returned, and later records with the same label
// are not looked at.
JointCounts stored_pose_counts(const AutoPositionState& state, std::string_view movement, std::string_view pose,
                               const JointCounts& planned) {
  for (const DistanceRecord& distance : state.file.distances) {
    if (distance.label != movement) continue;
    const auto found = distance.points.find(std::string(pose));
    if (found == distance.points.end() || found->second.size() != 6) return planned;
    JointCounts counts{};
    for (std::size_t i = 0; i < 6; ++i) counts[i] = found->second[i];
    return counts;
  }
  return planned;
}

// Returns a reference into the vector, and a later emplace_back can reallocate it, so the
// reference is not to be kept across another call that may append.
DistanceRecord& distance_entry(AutoPositionState& state, std::string_view movement) {
  for (DistanceRecord& distance : state.file.distances) {
    if (distance.label == movement) return distance;
  }
  return state.file.distances.emplace_back(DistanceRecord{.jacobian = std::nullopt, .label = std::string(movement)});
}

void remember_pose_counts(AutoPositionState& state, std::string_view movement, std::string_view pose,
                          const JointCounts& counts) {
  // Replaces any earlier counts for the same pose, copying the fixed array into the stored vector
  // form.
  distance_entry(state, movement).points[std::string(pose)] = std::vector<std::uint16_t>(counts.begin(), counts.end());
}

// Keys go out in a fixed order, jacobian, label and points per record, then version, updatedAt,
// pattern and distances, so the same file always gives the same text, and reading that text back
// gives it again.
std::string auto_poses_json(const AutoPosesFile& file) {
  json::Ordered distances = json::Ordered::array();
  for (const DistanceRecord& distance : file.distances) {
    json::Ordered record = json::Ordered::object();
    if (distance.jacobian) {
      const Jacobian& j = *distance.jacobian;
      record["jacobian"] = {{number_or_null(j[0][0]), number_or_null(j[0][1])},
                            {number_or_null(j[1][0]), number_or_null(j[1][1])}};
    } else {
      // An absent Jacobian is written as an explicit null rather than left out.
      record["jacobian"] = nullptr;
    }
    record["label"] = distance.label;
    json::Ordered points = json::Ordered::object();
    for (const auto& [pose, counts] : distance.points) points[pose] = counts;  // std::map: sorted
    record["points"] = std::move(points);
    distances.push_back(std::move(record));
  }
  json::Ordered document = json::Ordered::object();
  document["version"] = file.version;
  document["updatedAt"] = file.updated_at;
  document["pattern"] = file.pattern;
  document["distances"] = std::move(distances);
  return json::dump_pretty(document);
}

std::string rfc3339_local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto millis = duration_cast<milliseconds>(since - seconds).count();
  // duration_cast truncates toward zero; e.g. -1.5 s gives -1 s and -500 ms, corrected here to
  // second -2 and millisecond 500.
  if (millis < 0) {  // before 1970: the second below, and what is left of it
    seconds -= std::chrono::seconds(1);
    millis += 1000;
  }
  const std::time_t time = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  // If the time cannot be converted, a fixed epoch stamp in UTC is returned instead of an error.
  if (::localtime_r(&time, &local) == nullptr) return "1970-01-01T00:00:00.000+00:00";
  char stamp[64];
  const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC; e.g. -16200 s is -270 minutes, printed as -04:30.
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}.{:03}{}{:02}:{:02}", std::string_view(stamp, size), millis, offset_minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

std::expected<void, std::string> write_auto_poses_file(AutoPositionState& state, std::string_view plan_pattern,
                                                       const base::Clock& clock) {
  // The stamp fields are set on the caller's state itself, so they hold the new values even when a
  // later step fails.
  AutoPosesFile& file = state.file;
  file.version = kAutoPosesVersion;
  file.pattern = std::string(plan_pattern);
  file.updated_at = rfc3339_local(clock.wall_now());

  const fs::path directory = state.path.parent_path();
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    return std::unexpected(
        fmt::format("failed to create the auto-calibration directory {}: {}", directory.string(), error.message()));
  }
  const std::string bytes = auto_poses_json(file);

  // replace_extension on poses.json gives poses.json.tmp, placed in the same directory as the
  // final file.
  const std::string temporary_name = state.path.filename().replace_extension("json.tmp").string();
  const fs::path temporary = directory / temporary_name;
  auto temporary_failed = [&](int code) {
    return std::unexpected(fmt::format("failed to write the temporary auto-calibration position file {}: {}",
                                       temporary.string(), base::os_error_text(code)));
  };
  // A temporary left by a crash would make every later write refuse: the
  // directory is ours, so it goes.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return temporary_failed(errno);
  auto atomic = base::AtomicFile::create(
      state.path, {.temporary_name = temporary_name, .existing_final = base::ExistingFinal::replace});
  if (!atomic) return temporary_failed(atomic.error().os_code);
  if (auto written = atomic->write(bytes); !written) return temporary_failed(written.error().os_code);
  // A commit failure during sync is reported as a temporary-file failure; any other commit failure
  // is reported as a failed replace of the final file.
  if (auto committed = atomic->commit(); !committed) {
    if (committed.error().kind == base::AtomicWriteError::Kind::sync_failed) return temporary_failed(committed.error().os_code);
    return std::unexpected(fmt::format("failed to replace the auto-calibration position file {}: {}",
                                       state.path.string(), base::os_error_text(committed.error().os_code)));
  }
  return {};
}

}  // namespace station
