/*
 * Strict JSON parsing and typed reading of nlohmann values into std::expected results with fixed
 * error texts. parse_strict feeds every parse event to DuplicateKeyCheck, which both finds
 * repeated keys and stops nesting past a depth limit, then turns what it recorded into an Error
 * after the parse ends. The number, bool and string readers check the stored kind and range, and
 * their errors name the offending value through describe(). The field readers go through field or
 * optional_field and then one of those readers, and TRY hands back the first error unchanged.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <functional>

#include "base/result.h"
#include <limits>
#include <set>
#include <vector>

namespace base::json {
namespace {

// A type error means the value has the wrong JSON kind; value_error below is for the right kind
// outside the accepted range.
Error type_error(const Value& value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

Error value_error(const Value& value, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(value), expected)};
}

// Collects the keys of every open object so a repeated one is caught while
// parsing; the parser callback cannot fail the parse itself, so the first
// duplicate is remembered and reported afterwards.
// Nesting past the limit is caught the same way: the parser keeps no
// recursion of its own, and a container that is too deep is discarded, so
// nothing deeper than the limit is ever built.
struct DuplicateKeyCheck {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // One key set per object still open, innermost last; arrays push nothing, because keys only
  // arrive inside objects.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  bool too_deep = false;

  // Returning false makes the parser discard the container it is starting, so nothing below it is
  // built.
  bool operator()(int depth, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        // `depth` counts the containers around this one.
        if (too_deep || static_cast<std::size_t>(depth) >= max_depth) {
          too_deep = true;
          return false;
        }
        if (event == Value::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          // Only the first repeat is kept; for {"a":1,"a":2,"b":3,"b":4} the error names `a`.
          if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
        }
        break;
      default:
        break;
    }
    return true;
  }
};

}  // namespace

std::expected<Value, Error> parse_strict(std::string_view text, std::size_t max_depth) {
  DuplicateKeyCheck check;
  check.max_depth = max_depth;
  Value result;
  try {
    // std::ref makes the parser call this `check`, so what it records can still be read after
    // parse returns.
    result = Value::parse(text.begin(), text.end(), std::ref(check), /*allow_exceptions=*/true,
                          /*ignore_comments=*/false);
  } catch (const Value::exception& e) {
    // Syntax errors and trailing content surface here as exceptions, before depth or duplicates
    // are looked at.
    return std::unexpected(Error{e.what()});
  }
  // Depth is reported ahead of a duplicate when a document has both.
  if (check.too_deep) return std::unexpected(Error{fmt::format("nested deeper than {} levels", max_depth)});
  if (check.duplicate) return std::unexpected(Error{fmt::format("duplicate field `{}`", *check.duplicate)});
  return result;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: {
      // Always show a fraction so 3.0 does not read like an integer.
      std::string text = dump_compact(value);
      // A dump with no '.', 'e' or 'E' gets ".0", so "3" reads "3.0", while "1e+20" is kept as it
      // is.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Value::value_t::string:
      return fmt::format("string {}", dump_compact(value));
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::expected<std::uint64_t, Error> as_u64(const Value& value) {
  // The unsigned check comes first; a negative integer such as -1 fails as "invalid value: integer
  // `-1`, expected u64", and 2.0 fails as a type error.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected(value_error(value, "u64"));
  }
  return std::unexpected(type_error(value, "u64"));
}

std::expected<std::uint32_t, Error> as_u32(const Value& value) {
  // is_number_integer also holds for unsigned values, so floats, strings and the rest fail here.
  if (!value.is_number_integer()) return std::unexpected(type_error(value, "u32"));
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // 4294967295 is accepted, while 4294967296 fails as an invalid value.
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::unexpected(value_error(value, "u32"));
  }
  const auto v = value.get<std::int64_t>();
  if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  return std::unexpected(value_error(value, "u32"));
}

std::expected<std::int64_t, Error> as_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Unsigned values above 9223372036854775807 do not fit an int64 and are refused.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
    return std::unexpected(value_error(value, "i64"));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(type_error(value, "i64"));
}

std::expected<double, Error> as_f64(const Value& value) {
  // Integers are accepted as well and converted to double.
  if (value.is_number()) return value.get<double>();
  return std::unexpected(type_error(value, "f64"));
}

std::expected<bool, Error> as_bool(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(type_error(value, "a boolean"));
}

std::expected<std::string, Error> as_string(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(type_error(value, "a string"));
}

std::expected<const Value*, Error> optional_field(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(type_error(object, "a map"));
  const auto it = object.find(key);
  // A null member counts as absent here, while field() returns a pointer to that null and the
  // typed reader then fails on it.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<const Value*, Error> field(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(type_error(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(Error{fmt::format("missing field `{}`", key)});
  return &*it;
}

namespace {
template <class Reader>
auto typed_field(const Value& object, std::string_view key, Reader read)
    -> decltype(read(object)) {
  // A missing key or a non-object ends the call here with field's error, before the reader runs.
  const Value* value = TRY(field(object, key));
  return read(*value);
}
template <class Reader>
auto optional_typed_field(const Value& object, std::string_view key, Reader read)
    -> std::expected<std::optional<typename decltype(read(object))::value_type>, Error> {
  const Value* value = TRY(optional_field(object, key));
  if (value == nullptr) return std::nullopt;
  // A present but mistyped value still fails; only an absent or null one gives nullopt.
  return TRY(read(*value));
}
}  // namespace

std::expected<std::uint32_t, Error> u32_field(const Value& o, std::string_view k) { return typed_field(o, k, as_u32); }
std::expected<std::uint64_t, Error> u64_field(const Value& o, std::string_view k) { return typed_field(o, k, as_u64); }
std::expected<std::int64_t, Error> i64_field(const Value& o, std::string_view k) { return typed_field(o, k, as_i64); }
std::expected<double, Error> f64_field(const Value& o, std::string_view k) { return typed_field(o, k, as_f64); }
std::expected<bool, Error> bool_field(const Value& o, std::string_view k) { return typed_field(o, k, as_bool); }
std::expected<std::string, Error> string_field(const Value& o, std::string_view k) { return typed_field(o, k, as_string); }
std::expected<std::optional<std::uint32_t>, Error> optional_u32_field(const Value& o, std::string_view k) {
  return optional_typed_field(o, k, as_u32);
}
std::expected<std::optional<std::string>, Error> optional_string_field(const Value& o, std::string_view k) {
  return optional_typed_field(o, k, as_string);
}
std::expected<std::optional<bool>, Error> optional_bool_field(const Value& o, std::string_view k) {
  return optional_typed_field(o, k, as_bool);
}

std::string dump_compact(const Value& value) {
  // An indent of -1 gives one line with no spaces between tokens; ensure_ascii is false, so valid
  // non-ASCII text is written as is.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}
std::string dump_compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}
std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}
std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace base::json
