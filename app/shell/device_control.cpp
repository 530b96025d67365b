/*
 * Reads and writes the page's exposure and depth-filter records and checks their ranges before
 * anything is applied. Each reader pulls its fields one by one through TRY, so the first missing
 * or malformed field ends the read with that field's error. Integers take the strict unsigned
 * reading and then a width check; numbers become floats through json_number_to_float, and the
 * writers send floats back through float_json. clamp_exposure_settings and
 * validate_exposure_settings use the same bounds, so any value the clamp produces also passes the
 * check.
 */
#include "app/shell/device_control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/result.h"

namespace shell {
namespace {

using base::json::Error;
using base::json::Value;

// Reads a field as an unsigned integer no wider than T, naming the key in any error. For example,
// aeSetpoint 300 read as std::uint8_t passes as_u64, then exceeds 255 and fails with "expected
// u8".
template <class T>
std::expected<T, Error> unsigned_field(const Value& object, std::string_view key, std::string_view type) {
  const Value* value = TRY(base::json::field(object, key));
  // The strict unsigned reading first (no floats, no negatives), then the width.
  auto wide = base::json::as_u64(*value);
  // A float, a negative number or a non-number fails here, and the strict reader's message gets
  // the key appended.
  if (!wide) return std::unexpected(Error{fmt::format("{} for field `{}`", wide.error().message, key)});
  if (*wide > std::numeric_limits<T>::max()) {
    return std::unexpected(Error{fmt::format("invalid value: {}, expected {} for field `{}`",
                                             base::json::describe(*value), type, key)});
  }
  // The check above guarantees the value fits in T, so this cast cannot truncate.
  return static_cast<T>(*wide);
}

// A number past the float range comes back as an infinity rather than an error; the range checks
// in the validators reject it later.
std::expected<float, Error> float_field(const Value& object, std::string_view key) {
  return json_number_to_float(TRY(base::json::f64_field(object, key)));
}

// A double's shortest float text, read back as the double that prints as
// that same text.
base::json::Ordered float_json(float value) {
  // Infinity and NaN have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  // For a float, to_chars gives the shortest text that reads back to the same float. For 0.1f that
  // text is "0.1", and reading it as a double gives the double that prints as 0.1, not the
  // 0.10000000149011612 a plain widening would print.
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  double shortest = 0;
  std::from_chars(std::begin(text), written.ptr, shortest);
  return shortest;
}

// The changed flag only ever goes from false to true, so a chain of calls reports whether any
// field moved. For example, shutter 50000 becomes 28000 and sets it.
template <class T>
T clamp_into(T value, T low, T high, bool& changed) {
  const T out = std::clamp(value, low, high);
  changed = changed || out != value;
  return out;
}

// Both ends are inclusive. The narrower fields widen to std::uint32_t, so no bound is cut off.
bool within(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

}  // namespace

float json_number_to_float(double value) {
  // Half an ulp above the largest float rounds to infinity; converting such
  // a double to float directly is undefined, so it is mapped by hand.
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  // 0x1.ffffffp+127 lies halfway between the largest float and 2^128. At or above it,
  // round-to-nearest would give infinity, so infinity is returned directly; values below it
  // convert to their nearest float.
  if (value >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (value <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::expected<ExposureSettingsDto, Error> read_exposure_settings(const Value& value) {
  ExposureSettingsDto out;
  out.ae_enabled = TRY(base::json::bool_field(value, "aeEnabled"));
  out.ae_setpoint = TRY(unsigned_field<std::uint8_t>(value, "aeSetpoint", "u8"));
  out.shutter_us = TRY(unsigned_field<std::uint32_t>(value, "shutterUs", "u32"));
  out.again_x100 = TRY(unsigned_field<std::uint16_t>(value, "againX100", "u16"));
  out.dgain_x100 = TRY(unsigned_field<std::uint16_t>(value, "dgainX100", "u16"));
  out.ispgain_x100 = TRY(unsigned_field<std::uint16_t>(value, "ispgainX100", "u16"));
  // An absent clamped reads as false. Whatever value is read, clamp_exposure_settings recomputes
  // this field.
  out.clamped = TRY(base::json::optional_bool_field(value, "clamped")).value_or(false);
  return out;
}

std::expected<DeviceDepthFilterSettingsDto, Error> read_depth_filter_settings(const Value& value) {
  DeviceDepthFilterSettingsDto out;
  out.confidence_threshold = TRY(float_field(value, "confidenceThreshold"));
  out.minimum_depth_mm = TRY(float_field(value, "minimumDepthMm"));
  out.maximum_depth_mm = TRY(float_field(value, "maximumDepthMm"));
  out.spatial_filter_delta_q4 = TRY(unsigned_field<std::uint16_t>(value, "spatialFilterDeltaQ4", "u16"));
  return out;
}

base::json::Ordered exposure_settings_json(const ExposureSettingsDto& settings) {
  base::json::Ordered out;
  out["aeEnabled"] = settings.ae_enabled;
  out["aeSetpoint"] = settings.ae_setpoint;
  out["shutterUs"] = settings.shutter_us;
  out["againX100"] = settings.again_x100;
  out["dgainX100"] = settings.dgain_x100;
  out["ispgainX100"] = settings.ispgain_x100;
  out["clamped"] = settings.clamped;
  return out;
}

base::json::Ordered depth_filter_settings_json(const DeviceDepthFilterSettingsDto& settings) {
  base::json::Ordered out;
  out["confidenceThreshold"] = float_json(settings.confidence_threshold);
  out["minimumDepthMm"] = float_json(settings.minimum_depth_mm);
  out["maximumDepthMm"] = float_json(settings.maximum_depth_mm);
  out["spatialFilterDeltaQ4"] = settings.spatial_filter_delta_q4;
  return out;
}

// For example, again 250 becomes 198 and dgain 50 becomes 100, and clamped comes out true. With AE
// off, a setpoint of 0 is neither changed nor counted.
ExposureSettingsDto clamp_exposure_settings(const ExposureSettingsDto& exposure) {
  ExposureSettingsDto out = exposure;
  bool changed = false;
  out.shutter_us = clamp_into<std::uint32_t>(exposure.shutter_us, 30, 28000, changed);
  out.again_x100 = clamp_into<std::uint16_t>(exposure.again_x100, 100, 198, changed);
  out.dgain_x100 = clamp_into<std::uint16_t>(exposure.dgain_x100, 100, 800, changed);
  out.ispgain_x100 = clamp_into<std::uint16_t>(exposure.ispgain_x100, 100, 1600, changed);
  // Without automatic exposure the setpoint means nothing to the camera, so
  // whatever it holds is shown as it is.
  if (exposure.ae_enabled) out.ae_setpoint = clamp_into<std::uint8_t>(exposure.ae_setpoint, 1, 254, changed);
  // The input's clamped value is ignored; only this call's changes count.
  out.clamped = changed;
  return out;
}

// Any field out of range gives the same single error, whose text lists every bound.
std::expected<void, CommandError> validate_exposure_settings(const ExposureSettingsDto& s) {
  const bool valid = within(s.shutter_us, 30, 28000) && within(s.again_x100, 100, 198) &&
                     within(s.dgain_x100, 100, 800) && within(s.ispgain_x100, 100, 1600) &&
                     (!s.ae_enabled || within(s.ae_setpoint, 1, 254));
  if (valid) return {};
  return std::unexpected(control_command_error(
      "CONTROL_INVALID_SETTINGS", kExposureApplyFailed,
      "exposure must be shutter 30..28000 us, again 100..198, dgain 100..800, ispgain 100..1600, and setpoint 1..254 "
      "when AE is on"));
}

std::expected<void, CommandError> validate_depth_filter_config(const DeviceDepthFilterSettingsDto& s) {
  const float confidence = s.confidence_threshold;
  const float minimum = s.minimum_depth_mm;
  const float maximum = s.maximum_depth_mm;
  // One text for all three ranges: the page shows the message key, and the
  // raw text is the one the camera tools have always printed.
  if (!std::isfinite(confidence) || confidence < 0 || confidence > 1 || !std::isfinite(minimum) || minimum < 0 ||
      !std::isfinite(maximum) || maximum < 0) {
    return std::unexpected(control_command_error("CONTROL_INVALID_SETTINGS", kControlApplyFailed,
                                                 "confidenceThreshold must be finite and within 0..1"));
  }
  // A zero limit means that filter is off, so only two non-zero limits are compared. For example,
  // min 500 with max 0 passes, while min 500 with max 300 fails.
  if (minimum > maximum && minimum != 0 && maximum != 0) {
    return std::unexpected(control_command_error(
        "CONTROL_INVALID_SETTINGS", kControlApplyFailed,
        "minimumDepthMm must not exceed maximumDepthMm when both filters are enabled"));
  }
  return {};
}

}  // namespace shell
