/*
 * Reads a station configuration file and turns its TOML into raw records. read_config_file opens
 * the file with guards: a regular file only, a size cap, a check for growth while reading, and
 * valid UTF-8. parse_station_document refuses excessive nesting before toml::parse, then
 * read_station_records walks the robot table, the movements array and the calibration table. Each
 * small reader returns an error text naming the dotted key and, when known, its line and column,
 * and TRY stops at the first such error. Keys the robot and movement readers do not name are kept
 * in extra and others.
 */
#include "app/station/config/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <limits>

#include "app/station/config/config_location.h"
#include "app/station/config/toml_depth.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace station {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

// "`robot.timeout_s` at line 3, column 13": where a reader error points.
std::string at(std::string_view key, const toml::node* node) {
  // A line of 0 means the node has no source position, so only the key is named.
  if (node && node->source().begin.line > 0) {
    return fmt::format("`{}` at line {}, column {}", key, node->source().begin.line, node->source().begin.column);
  }
  return fmt::format("`{}`", key);
}

std::string invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  // toml_type_name supplies the kind that was found, as in "expected a string, found integer".
  return fmt::format("invalid type for {}: expected {}, found {}", at(key, &node), expected, toml_type_name(node));
}

Read<std::string> read_text(const toml::node& node, std::string_view key) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(key, node, "a string"));
}

Read<double> read_number(const toml::node& node, std::string_view key) {
  if (const auto* f = node.as_floating_point()) return f->get();
  // An integer is accepted where a number is wanted and converted to double; above 2^53 it may
  // lose precision.
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(key, node, "a number"));
}

Read<std::int64_t> read_integer(const toml::node& node, std::string_view key) {
  if (const auto* i = node.as_integer()) return i->get();
  return std::unexpected(invalid_type(key, node, "an integer"));
}

Read<bool> read_bool(const toml::node& node, std::string_view key) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(invalid_type(key, node, "a boolean"));
}

template <class Int>
Read<Int> read_bounded(const toml::node& node, std::string_view key, std::string_view range_name) {
  // TRY returns read_integer's type error unchanged when the node is not an integer.
  const std::int64_t value = TRY(read_integer(node, key));
  // The 64-bit value is compared with the target type's limits before the cast, so nothing wraps.
  // 40000 for an int16_t field, or -1 for a uint32_t field, is refused with the range in the
  // message.
  if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
    return std::unexpected(fmt::format("invalid value for {}: {} is outside the {} range ({}..={})", at(key, &node),
                                       value, range_name, std::numeric_limits<Int>::min(),
                                       std::numeric_limits<Int>::max()));
  }
  return static_cast<Int>(value);
}

Read<const toml::array*> read_array(const toml::node& node, std::string_view key) {
  if (const auto* a = node.as_array()) return a;
  return std::unexpected(invalid_type(key, node, "an array"));
}

// A counts list: integers, any number of them (validation judges them).
Read<std::vector<std::int64_t>> read_counts(const toml::node& node, std::string_view key) {
  const toml::array* array = TRY(read_array(node, key));
  std::vector<std::int64_t> values;
  values.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // Each element is named with its index, for example robot.park[2], so an error points at that
    // element.
    values.push_back(TRY(read_integer(*array->get(i), fmt::format("{}[{}]", key, i))));
  }
  return values;
}

template <std::size_t N>
Read<std::array<std::int16_t, N>> read_i16_array(const toml::node& node, std::string_view key) {
  const toml::array* array = TRY(read_array(node, key));
  // The length must be exactly N and is checked before any element, so a short array reports its
  // length rather than an element error.
  if (array->size() != N) {
    return std::unexpected(
        fmt::format("invalid length for {}: expected {} values, found {}", at(key, &node), N, array->size()));
  }
  std::array<std::int16_t, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    values[i] = TRY(read_bounded<std::int16_t>(*array->get(i), fmt::format("{}[{}]", key, i), "signed 16-bit"));
  }
  return values;
}

Read<const toml::table*> read_table(const toml::node& node, std::string_view key) {
  if (const auto* t = node.as_table()) return t;
  return std::unexpected(invalid_type(key, node, "a table"));
}

// Reads `key` of `table` into `out` when present.
template <class T, class Reader>
Read<void> optional_key(const toml::table& table, std::string_view prefix, std::string_view key, std::optional<T>& out,
                        Reader reader) {
  // An absent key leaves out unchanged; a present key of the wrong kind fails the whole read.
  if (const toml::node* node = table.get(key)) out = TRY(reader(*node, fmt::format("{}.{}", prefix, key)));
  return {};
}

Read<std::vector<std::array<std::int16_t, 2>>> read_limit_pairs(const toml::node& node, std::string_view key) {
  const toml::array* array = TRY(read_array(node, key));
  std::vector<std::array<std::int16_t, 2>> pairs;
  for (std::size_t i = 0; i < array->size(); ++i) {
    // Every entry must be a pair of signed 16-bit integers, such as [[0, 4095], [100, 2051]].
    pairs.push_back(TRY(read_i16_array<2>(*array->get(i), fmt::format("{}[{}]", key, i))));
  }
  return pairs;
}

Read<MoveMode> read_move_mode(const toml::node& node, std::string_view key) {
  const std::string word = TRY(read_text(node, key));
  // Matching is exact and case-sensitive, so Exact is an unknown variant.
  if (word == "exact") return MoveMode::exact;
  if (word == "sync") return MoveMode::sync;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected `exact` or `sync` (for {})", word, at(key, &node)));
}

Read<RawRobot> read_robot(const toml::table& table) {
  RawRobot robot;
  const std::string_view p = "robot";
  // Keys are read in this fixed order, and the first bad one ends the read.
  TRY(optional_key(table, p, "id", robot.id, read_text));
  TRY(optional_key(table, p, "calibration_path", robot.calibration_path, read_text));
  TRY(optional_key(table, p, "timeout_s", robot.timeout_s, read_number));
  TRY(optional_key(table, p, "settle_s", robot.settle_s, read_number));
  TRY(optional_key(table, p, "board_margin_px", robot.board_margin_px, read_integer));
  TRY(optional_key(table, p, "zone_view", robot.zone_view, read_text));
  TRY(optional_key(table, p, "park_counts", robot.park_counts, read_counts));
  TRY(optional_key(table, p, "park_mode", robot.park_mode, read_move_mode));
  TRY(optional_key(table, p, "park_time_ms", robot.park_time_ms, read_integer));
  TRY(optional_key(table, p, "park_speed", robot.park_speed, read_integer));
  TRY(optional_key(table, p, "move_speed", robot.move_speed, read_integer));
  TRY(optional_key(table, p, "park_counts_tolerance", robot.park_counts_tolerance, read_i16_array<6>));
  TRY(optional_key(table, p, "park_confirm_required", robot.park_confirm_required, read_bool));
  TRY(optional_key(table, p, "park_confirm_channel", robot.park_confirm_channel, read_text));
  TRY(optional_key(table, p, "joint_limits", robot.joint_limits, read_limit_pairs));
  TRY(optional_key(table, p, "manual_limit_s", robot.manual_limit_s, read_number));
  // From here on, except for joints, values go into robot.carried rather than the named fields.
  TRY(optional_key(table, p, "park", robot.carried.park, read_counts));
  TRY(optional_key(table, p, "park_timeout_s", robot.carried.park_timeout_s, read_number));
  TRY(optional_key(table, p, "park_on_exit", robot.carried.park_on_exit, read_bool));
  TRY(optional_key(table, p, "move_mode", robot.carried.move_mode, read_text));
  TRY(optional_key(table, p, "soft_approach", robot.carried.soft_approach, read_bool));
  TRY(optional_key(table, p, "speed_limit_counts", robot.carried.speed_limit_counts, read_integer));
  TRY(optional_key(table, p, "trajectory_ramp_s", robot.carried.trajectory_ramp_s, read_number));
  TRY(optional_key(table, p, "staging_travel_counts", robot.carried.staging_travel_counts, read_integer));
  TRY(optional_key(table, p, "acceleration", robot.carried.acceleration, read_integer));
  TRY(optional_key(table, p, "position_p_coefficient", robot.carried.position_p_coefficient, read_integer));
  TRY(optional_key(table, p, "position_i_coefficient", robot.carried.position_i_coefficient, read_integer));
  TRY(optional_key(table, p, "position_d_coefficient", robot.carried.position_d_coefficient, read_integer));
  TRY(optional_key(table, p, "min_pitch_px", robot.carried.min_pitch_px, read_integer));
  TRY(optional_key(table, p, "calibrated_at", robot.carried.calibrated_at, read_text));
  // joints, when present, must be a table and is copied whole.
  if (const toml::node* joints = table.get("joints")) robot.joints = *TRY(read_table(*joints, "robot.joints"));

  // This list must name every key read above; a key read but not listed would also remain in
  // extra.
  static constexpr std::string_view kNamed[] = {
      "id", "calibration_path", "timeout_s", "settle_s", "board_margin_px", "zone_view", "park_counts", "park_mode",
      "park_time_ms", "park_speed", "move_speed", "park_counts_tolerance", "park_confirm_required",
      "park_confirm_channel", "joint_limits", "manual_limit_s", "park", "park_timeout_s", "park_on_exit", "move_mode",
      "soft_approach", "speed_limit_counts", "trajectory_ramp_s", "staging_travel_counts", "acceleration",
      "position_p_coefficient", "position_i_coefficient", "position_d_coefficient", "min_pitch_px", "calibrated_at",
      "joints"};
  robot.extra = table;
  // extra ends up holding the robot keys this reader does not name, as TOML nodes.
  for (std::string_view key : kNamed) robot.extra.erase(key);
  return robot;
}

Read<PoseSpec> read_pose_spec(const toml::node& node, std::string_view key) {
  // Every failure inside a pose becomes this one message, so the inner reader's range or type
  // error is not passed on.
  const std::string untagged = fmt::format("data did not match any variant of untagged enum PoseSpec (for {})",
                                           at(key, &node));
  if (node.is_array()) {
    // An array must hold exactly six signed 16-bit integers.
    auto values = read_i16_array<6>(node, key);
    if (!values) return std::unexpected(untagged);
    return PoseSpec{*values};
  }
  const toml::table* table = node.as_table();
  if (!table) return std::unexpected(untagged);
  // Giving both pitch and pitch_tenths is the one pose failure with its own message.
  if (table->contains("pitch") && table->contains("pitch_tenths")) {
    return std::unexpected(fmt::format("duplicate field `pitch_tenths` (for {})", at(key, &node)));
  }
  PoseTable pose;
  // pitch and pitch_tenths both fill pitch_tenths, and pitch is used when present. Each of the six
  // keys must exist and fit in int16_t; other keys in the table are not looked at.
  const std::pair<const char*, std::int16_t*> fields[] = {
      {"x", &pose.x},       {"y", &pose.y},       {"z", &pose.z},
      {table->contains("pitch") ? "pitch" : "pitch_tenths", &pose.pitch_tenths},
      {"roll", &pose.roll}, {"claw", &pose.claw}};
  for (const auto& [name, field] : fields) {
    const toml::node* value = table->get(name);
    if (!value) return std::unexpected(untagged);
    auto number = read_bounded<std::int16_t>(*value, fmt::format("{}.{}", key, name), "signed 16-bit");
    if (!number) return std::unexpected(untagged);
    *field = *number;
  }
  return PoseSpec{pose};
}

Read<RawMovement> read_movement(const toml::table& table, std::size_t index) {
  const std::string p = fmt::format("movements[{}]", index);
  RawMovement movement;
  TRY(optional_key(table, p, "name", movement.name, read_text));
  for (const char* pose : kBuiltinPoseNames) {
    // Each built-in pose name is read as a counts list into the field that builtin returns for it.
    TRY(optional_key(table, p, pose, *movement.builtin(pose), read_counts));
  }
  if (const toml::node* coords = table.get("coords")) {
    const std::string coords_key = p + ".coords";
    const toml::table* coords_table = TRY(read_table(*coords, coords_key));
    // Every entry of coords must be a valid PoseSpec, and the first bad one fails the movement.
    for (const auto& [name, value] : *coords_table) {
      const std::string entry_key = fmt::format("{}.{}", coords_key, name.str());
      movement.coords.emplace(std::string(name.str()), TRY(read_pose_spec(value, entry_key)));
    }
  }
  // others keeps every key of the group except name, coords and the built-in pose names.
  movement.others = table;
  movement.others.erase("name");
  movement.others.erase("coords");
  for (const char* pose : kBuiltinPoseNames) movement.others.erase(pose);
  return movement;
}

template <class T, class Reader>
Read<void> required_key(const toml::table& table, std::string_view key, T& out, Reader reader) {
  const toml::node* node = table.get(key);
  // A missing field is placed at the calibration table's position, since the key itself has no
  // node.
  if (!node) return std::unexpected(fmt::format("missing field `{}` (in {})", key, at("calibration", &table)));
  out = TRY(reader(*node, fmt::format("calibration.{}", key)));
  return {};
}

Read<std::uint32_t> read_u32(const toml::node& node, std::string_view key) {
  return read_bounded<std::uint32_t>(node, key, "unsigned 32-bit");
}

Read<CalibrationConfig> read_calibration(const toml::table& table) {
  CalibrationConfig c;
  // All six calibration keys are required, unlike the robot and movement keys.
  TRY(required_key(table, "pattern", c.pattern, read_text));
  TRY(required_key(table, "spacing_mm", c.spacing_mm, read_number));
  // min_pairs must fit an unsigned 32-bit integer, so -1 is refused.
  TRY(required_key(table, "min_pairs", c.min_pairs, read_u32));
  TRY(required_key(table, "min_pitch_px", c.min_pitch_px, read_number));
  TRY(required_key(table, "expect_baseline_mm", c.expect_baseline_mm, read_number));
  TRY(required_key(table, "baseline_tolerance_mm", c.baseline_tolerance_mm, read_number));
  return c;
}

Read<RawStationConfig> read_station_records(const toml::table& root) {
  RawStationConfig config;
  // Each of the three sections is optional; an absent one leaves that member of config as
  // constructed.
  if (const toml::node* robot = root.get("robot")) {
    const toml::table* table = TRY(read_table(*robot, "robot"));
    config.robot = TRY(read_robot(*table));
  }
  if (const toml::node* movements = root.get("movements")) {
    const toml::array* groups = TRY(read_array(*movements, "movements"));
    for (std::size_t i = 0; i < groups->size(); ++i) {
      // Every element of movements must be a table; its index names it in errors and is passed to
      // read_movement.
      const toml::table* group = TRY(read_table(*groups->get(i), fmt::format("movements[{}]", i)));
      config.movements.push_back(TRY(read_movement(*group, i)));
    }
  }
  if (const toml::node* calibration = root.get("calibration")) {
    const toml::table* table = TRY(read_table(*calibration, "calibration"));
    config.calibration = TRY(read_calibration(*table));
  }
  return config;
}

StationConfigError read_failed(const std::filesystem::path& path, std::string reason) {
  return config_failure(config_error::ReadFailed{path_text(path), std::move(reason)});
}

}  // namespace

// Maps the five built-in pose names to their fields; any other name, including one in a different
// case, gives nullptr.
std::optional<std::vector<std::int64_t>>* RawMovement::builtin(std::string_view pose) {
  if (pose == "center") return &center;
  if (pose == "up") return &up;
  if (pose == "down") return &down;
  if (pose == "left") return &left;
  if (pose == "right") return &right;
  return nullptr;
}

const std::optional<std::vector<std::int64_t>>* RawMovement::builtin(std::string_view pose) const {
  // The const overload reuses the same mapping; the non-const one only returns an address and
  // writes no member.
  return const_cast<RawMovement*>(this)->builtin(pose);
}

// Names a node's kind for error messages; date, time and date_time all read as datetime.
std::string_view toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "none";
}

std::expected<ConfigFileContents, StationConfigError> read_config_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the fstat checks below then refuse anything
  // but a regular file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(read_failed(path, base::os_error_text(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failed(path, base::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(read_failed(path, "not a regular file (a station configuration is a plain TOML file)"));
  }
  // The size is checked before any read, so an oversized file is refused without being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return std::unexpected(read_failed(
        path, fmt::format("the file holds {} bytes, more than the {} bytes any station configuration needs",
                          st.st_size, kMaxConfigBytes)));
  }
  ConfigFileContents contents;
  // Only the permission bits are kept, for example 0644.
  contents.mode = st.st_mode & 07777;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(path, base::os_error_text(errno)));
    }
    if (n == 0) break;
    contents.text.append(buffer, static_cast<std::size_t>(n));
    if (contents.text.size() > kMaxConfigBytes) {  // it grew while we read
      return std::unexpected(read_failed(
          path, fmt::format("the file grew past the {} bytes any station configuration needs", kMaxConfigBytes)));
    }
  }
  // UTF-8 is checked over the whole text after reading, so a multi-byte character split across two
  // reads is judged correctly.
  if (!base::is_valid_utf8(contents.text)) {
    return std::unexpected(read_failed(path, "stream did not contain valid UTF-8"));
  }
  return contents;
}

std::expected<std::string, StationConfigError> read_config_text(const std::filesystem::path& path) {
  auto contents = TRY(read_config_file(path));
  // Drops the mode and keeps only the text.
  return std::move(contents.text);
}

std::expected<StationDocument, StationConfigError> parse_station_document(std::string_view text,
                                                                          std::string_view path_label) {
  // Every failure from here on, including bad records, is reported as InvalidToml under
  // path_label.
  auto invalid = [&](std::string reader_error) {
    return std::unexpected(config_failure(config_error::InvalidToml{std::string(path_label), std::move(reader_error)}));
  };
  // The TOML reader recurses once per level without a bound; a file nested
  // absurdly deep must be refused before it can exhaust the stack.
  if (nests_deeper_than(text, kMaxConfigNesting)) {
    return invalid(fmt::format("keys or values nested more than {} levels deep", kMaxConfigNesting));
  }
  StationDocument document;
  try {
    // toml::parse throws on bad input; both catches turn the exception into an error value.
    document.root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    // The parser's position is added only when it has one, that is, a line above 0.
    if (begin.line > 0) return invalid(fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
    return invalid(std::string(e.description()));
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  auto records = read_station_records(document.root);
  // A record error, such as a wrong type or a missing field, is reported with the same InvalidToml
  // kind as a syntax error.
  if (!records) return invalid(std::move(records).error());
  document.config = std::move(*records);
  return document;
}

std::expected<RawStationConfig, StationConfigError> parse_station_config_text(std::string_view text,
                                                                              std::string_view path_label) {
  // Keeps only the records and drops the parsed root.
  auto document = TRY(parse_station_document(text, path_label));
  return std::move(document.config);
}

}  // namespace station
