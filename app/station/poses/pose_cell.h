#pragma once
// One pose cell's edit: the operator's text (an absolute count or a signed
// trim on the current count) read and clamped to the joint's limits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/config/raw_config.h"
#include "app/station/config/station_config_error.h"
#include "base/json.h"

namespace station {

struct PoseCellEdit {
  std::int32_t requested = 0;
  std::int32_t delta = 0;
  std::int16_t before = 0;
  std::int16_t after = 0;
  std::uint8_t joint = 0;  // 0..5, shown as "j1".."j6"
  bool clamped = false;
  bool changed = false;
  bool reloaded = false;
};

struct AxisLimits {
  std::int32_t low = 0;
  std::int32_t high = 4095;
};

// The file's [robot] joint_limits entry for the axis when it has one whose
// low is not above its high; otherwise 0..4095.
AxisLimits axis_limits(const std::optional<std::vector<std::array<std::int16_t, 2>>>& joint_limits,
                       std::uint8_t axis);

// Reads the cell text against the count found in the file and the axis's
// limits. Only ASCII digits count; at most six are converted.
std::expected<PoseCellEdit, CellInputError> plan_cell_edit(std::string_view text, std::uint8_t axis,
                                                           std::int16_t before, AxisLimits limits);

// "Joint 1".."Joint 6"
std::string joint_name(std::uint8_t axis);

// {"after","before","changed","clamped","delta","joint","reloaded","requested"}
base::json::Value edit_result_json(const PoseCellEdit& edit, bool reloaded);

}  // namespace station
