/*
 * Turns an operator's pose-cell text into a planned joint edit and reports that edit as JSON.
 * plan_cell_edit normalises the text and reads either an absolute count or a signed trim on the
 * current count. It converts at most six ASCII digits and clamps the result into the AxisLimits
 * that axis_limits derives from the configuration. edit_result_json then writes out the resulting
 * PoseCellEdit, and joint_name supplies the 1-based label used in errors.
 */
#include "app/station/poses/pose_cell.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/station/config/line_editor.h"

namespace station {
namespace {

// Seven or more digits are refused before conversion, leading zeros included, so "0000001" is out
// of range. Six digits (at most 999999) plus or minus an int16 before stay well inside int32.
constexpr std::size_t kMaxDigits = 6;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never rescanned. With an empty
  // replacement it resumes at the same spot.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Full-width signs become ASCII ones; ASCII and full-width commas go.
std::string normalise(std::string_view text) {
  // Trimming comes first so a sign after leading spaces is still seen at the front.
  std::string out(trim(text));
  replace_all(out, "\xEF\xBC\x8B", "+");
  replace_all(out, "\xEF\xBC\x8D", "-");
  replace_all(out, "\xEF\xBC\x8C", "");
  // Commas are dropped entirely, so "2,150" reads as 2150.
  replace_all(out, ",", "");
  return out;
}

}  // namespace

std::string joint_name(std::uint8_t axis) { return fmt::format("Joint {}", axis + 1); }

AxisLimits axis_limits(const std::optional<std::vector<std::array<std::int16_t, 2>>>& joint_limits,
                       std::uint8_t axis) {
  // Missing limits, an axis past the list, or a pair with low above high all fall back to the
  // default 0..4095.
  if (joint_limits && axis < joint_limits->size()) {
    const auto [low, high] = (*joint_limits)[axis];
    if (low <= high) return {low, high};
  }
  return {};
}

std::expected<PoseCellEdit, CellInputError> plan_cell_edit(std::string_view text, std::uint8_t axis,
                                                           std::int16_t before, AxisLimits limits) {
  using namespace cell_input_error;
  const std::string cell = normalise(text);
  // Blank text, or text made only of commas, ends up empty and counts as no count at all.
  if (cell.empty()) return std::unexpected(CellInputError{NotACount{joint_name(axis)}});
  const bool trim_value = cell.front() == '+' || cell.front() == '-';
  const std::string_view digits = std::string_view(cell).substr(trim_value ? 1 : 0);
  // A lone "+" leaves no digits and is unparsable, as is "1.5" or "12a".
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(CellInputError{Unparsable{
        cell, "an integer count (e.g. 2150)",
        "enter an integer count (e.g. 2150); a leading + or - means a trim on the current count (e.g. +50)"}});
  }
  if (digits.size() > kMaxDigits) {
    return std::unexpected(CellInputError{OutOfRange{joint_name(axis), cell, limits.low, limits.high, "counts"}});
  }
  std::int32_t number = 0;
  for (const char c : digits) number = number * 10 + (c - '0');
  // "+0" or "-000" is a zero trim and refused; an absolute "0" is allowed.
  if (trim_value && number == 0) return std::unexpected(CellInputError{ZeroTrim{}});

  PoseCellEdit edit;
  edit.joint = axis;
  edit.before = before;
  // With before 2100, "-50" requests 2050. With "+3000" and limits 0..4095 it requests 5100, gives
  // after 4095, clamped true and delta 1995.
  edit.requested = !trim_value ? number : cell.front() == '+' ? before + number : before - number;
  const std::int32_t after = std::clamp(edit.requested, limits.low, limits.high);
  edit.after = static_cast<std::int16_t>(after);
  edit.clamped = after != edit.requested;
  edit.delta = after - before;
  // An absolute count equal to the current one plans an edit with changed false.
  edit.changed = edit.after != edit.before;
  return edit;
}

base::json::Value edit_result_json(const PoseCellEdit& edit, bool reloaded) {
  base::json::Value out = base::json::Value::object();
  out["after"] = edit.after;
  out["before"] = edit.before;
  out["changed"] = edit.changed;
  out["clamped"] = edit.clamped;
  out["delta"] = edit.delta;
  out["joint"] = fmt::format("j{}", edit.joint + 1);
  // This comes from the argument; edit.reloaded is not read.
  out["reloaded"] = reloaded;
  out["requested"] = edit.requested;
  return out;
}

}  // namespace station
