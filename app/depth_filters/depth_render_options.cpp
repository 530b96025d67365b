/*
 * Reads the depth render options and the palette from JSON text or from an already parsed value.
 * Text is parsed with a nesting limit and then goes through the same reader as a value. The reader
 * maps either an eight-element array or an object's eight keys onto one key order and converts
 * each value with a typed reader, prefixing errors with the key.
 */
#include "app/depth_filters/depth_render_options.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace depth {
namespace {

using base::json::Error;
using base::json::Value;

// Text from outside is bounded before anything is built; the records
// themselves are one level deep, ignored keys may nest a little.
constexpr std::size_t kMaxDepth = 64;

// Both the object lookup order and the array element order; read_values indexes by position, so
// the two must stay in step.
constexpr std::array<std::string_view, 8> kKeys = {
    "autoRange",   "minimumDepthMm", "maximumDepthMm",    "spatialFilter", "spatialFilterDeltaMm",
    "holeFilling", "holeFillingRadius", "holeFillingDeltaMm"};

// Passes on as_u32's error, with its last "u32" renamed "u16", and refuses values above 65,535,
// such as 70,000, with its own u16 error.
std::expected<std::uint16_t, Error> as_u16(const Value& value) {
  auto wide = base::json::as_u32(value);
  if (!wide) {
    // The reader's own text names u32; this field is narrower.
    const auto at = wide.error().message.rfind("u32");
    if (at != std::string::npos) wide.error().message.replace(at, 3, "u16");
    return std::unexpected(wide.error());
  }
  if (*wide > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error{fmt::format("invalid value: {}, expected u16", base::json::describe(value))});
  }
  return static_cast<std::uint16_t>(*wide);
}

Error in_field(std::string_view key, const Error& error) {
  return Error{fmt::format("field `{}`: {}", key, error.message)};
}

template <class T, class Read>
std::expected<void, Error> read_into(T& out, std::string_view key, const Value& value, Read read) {
  auto read_value = read(value);
  if (!read_value) return std::unexpected(in_field(key, read_value.error()));
  out = *read_value;
  return {};
}

// The eight values in key order, however the record was given.
std::expected<DepthRenderOptions, Error> read_values(const std::array<const Value*, 8>& v) {
  DepthRenderOptions o;
  // All eight reads run left to right, and the loop reports the first failure in key order. With
  // both minimumDepthMm and holeFillingRadius wrong, only the minimum is named. The depth bounds
  // are read as full u32, and the render checks their range.
  std::expected<void, Error> steps[] = {
      read_into(o.auto_range, kKeys[0], *v[0], base::json::as_bool),
      read_into(o.minimum_depth_mm, kKeys[1], *v[1], base::json::as_u32),
      read_into(o.maximum_depth_mm, kKeys[2], *v[2], base::json::as_u32),
      read_into(o.spatial_filter, kKeys[3], *v[3], base::json::as_bool),
      read_into(o.spatial_filter_delta_mm, kKeys[4], *v[4], as_u16),
      read_into(o.hole_filling, kKeys[5], *v[5], base::json::as_bool),
      read_into(o.hole_filling_radius, kKeys[6], *v[6], as_u16),
      read_into(o.hole_filling_delta_mm, kKeys[7], *v[7], as_u16),
  };
  for (auto& step : steps) {
    if (!step) return std::unexpected(step.error());
  }
  return o;
}

}  // namespace

std::expected<DepthRenderOptions, Error> read_depth_render_options(const Value& value) {
  std::array<const Value*, 8> values{};
  if (value.is_array()) {
    // A shorter or longer array is refused before any element is read.
    if (value.size() != kKeys.size()) {
      return std::unexpected(Error{fmt::format("invalid length {}, expected 8 elements", value.size())});
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value[i];
    return read_values(values);
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // Lookup errors pass through without a field prefix, and the first missing key in kKeys order
    // is the one reported.
    auto found = base::json::field(value, kKeys[i]);
    if (!found) return std::unexpected(found.error());
    values[i] = *found;
  }
  return read_values(values);
}

std::expected<DepthRenderOptions, Error> parse_depth_render_options(std::string_view text) {
  auto value = base::json::parse_strict(text, kMaxDepth);
  if (!value) return std::unexpected(value.error());
  return read_depth_render_options(*value);
}

std::expected<Palette, Error> read_depth_palette(const Value& value) {
  if (!value.is_array()) {
    return std::unexpected(Error{fmt::format("invalid type: {}, expected a sequence", base::json::describe(value))});
  }
  Palette out;
  out.reserve(value.size());
  // A failed u32 read and a value above 255 get the same u8 message naming the entry. Length is
  // not checked here, so an empty array gives an empty palette that the render refuses.
  for (const Value& entry : value) {
    auto byte = base::json::as_u32(entry);
    if (!byte || *byte > 255) {
      return std::unexpected(Error{fmt::format("invalid value: {}, expected u8", base::json::describe(entry))});
    }
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

std::expected<Palette, Error> parse_depth_palette(std::string_view text) {
  auto value = base::json::parse_strict(text, kMaxDepth);
  if (!value) return std::unexpected(value.error());
  return read_depth_palette(*value);
}

}  // namespace depth
