#pragma once
// The positions file poses.json: the counts that put the board on each
// target and the Jacobian of each distance, kept between automatic runs so
// the next one starts where the last one ended.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/auto_calib/steering.h"
#include "base/clock.h"

namespace station {

struct DistanceRecord {
  std::optional<Jacobian> jacobian;
  std::string label;  // the movement group's name
  std::map<std::string, std::vector<std::uint16_t>> points;  // pose name to counts (six when usable)
};

struct AutoPosesFile {
  std::uint32_t version = 1;
  std::string updated_at;  // "updatedAt", RFC 3339 local time with its offset
  std::string pattern;     // the run's calibration pattern, untrimmed
  std::vector<DistanceRecord> distances;
};

// What one automatic run works on: the file's content and where it goes,
// and the Jacobians this run knows (run-private, never written as such).
struct AutoPositionState {
  std::filesystem::path path;
  AutoPosesFile file;
  std::map<std::string, Jacobian> jacobians;
};

inline constexpr std::uint32_t kAutoPosesVersion = 1;
// A positions file is a few kilobytes; anything larger is not ours.
inline constexpr std::size_t kMaxAutoPosesBytes = 1 << 20;

// "<run root>/auto-calib/poses.json".
std::filesystem::path auto_poses_path(const std::filesystem::path& run_root);

// The document's shape: required and typed members, integers 0..65535 in
// `points`, a Jacobian of two rows of two numbers (null reads as not a
// number). Unknown members are ignored; a repeated one is an error.
std::expected<AutoPosesFile, std::string> parse_auto_poses(std::string_view text);

// The content checks after parsing: a named distance, six counts of at
// most 4095 per pose, finite Jacobians. The text names the first problem.
std::expected<void, std::string> validate_auto_poses(const AutoPosesFile& file);

struct LoadedPositions {
  AutoPositionState state;
  std::optional<std::string> message;  // why the old positions are not used; none when all is well or no file
};

// Parses, checks the version and the pattern, validates: the file's content
// or the empty state with the message that says why not.
LoadedPositions positions_from_text(const std::filesystem::path& path, std::string_view text,
                                    std::string_view plan_pattern);

// Reads the file at the run's start. A missing file is silent; a file that
// is not a regular file of at most 1 MiB cannot be read (it is opened
// without blocking, so a FIFO there never holds the run up).
LoadedPositions load_auto_positions(const std::filesystem::path& path, std::string_view plan_pattern);

// The stored six counts of the movement's pose, else `planned`.
JointCounts stored_pose_counts(const AutoPositionState& state, std::string_view movement, std::string_view pose,
                               const JointCounts& planned);

// The movement's record, appended empty when there is none.
DistanceRecord& distance_entry(AutoPositionState& state, std::string_view movement);

void remember_pose_counts(AutoPositionState& state, std::string_view movement, std::string_view pose,
                          const JointCounts& counts);

// Pretty-printed with two spaces, no final newline, members in record order,
// a number that is not finite written as null.
std::string auto_poses_json(const AutoPosesFile& file);

// RFC 3339 local time with milliseconds and the offset of the local zone:
// "2025-03-09T14:15:02.123+05:30".
std::string rfc3339_local(std::chrono::system_clock::time_point when);

// Sets version, pattern and the time, then replaces the file through
// "poses.json.tmp" in its directory (created when missing). The failure
// text says which step failed.
std::expected<void, std::string> write_auto_poses_file(AutoPositionState& state, std::string_view plan_pattern,
                                                       const base::Clock& clock);

}  // namespace station
