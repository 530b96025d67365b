#pragma once
// Strict JSON at our boundaries. The reader refuses a key given twice in one
// object, and the field readers report missing and mistyped fields by name in
// the texts the page and the logs rely on ("missing field `x`",
// "duplicate field `x`", "invalid type: …, expected u32"). The writer never
// throws: invalid UTF-8 in a string becomes U+FFFD.

#include <cstdint>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

using Value = nlohmann::json;
// Records written field by field keep their key order.
using Ordered = nlohmann::ordered_json;

struct Error {
  std::string message;
};

// Parses one JSON document. Fails on syntax errors (with the parser's text),
// trailing content and duplicate keys ("duplicate field `{key}`"). With a
// `max_depth`, arrays and objects nested deeper fail too ("nested deeper than
// {max_depth} levels"), found while parsing: copying, printing and comparing
// values recurse, so text from outside is bounded before anything is built.
std::expected<Value, Error> parse_strict(std::string_view text,
                                         std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// Describes a value the way type errors name it: "floating point `3.5`",
// "integer `-1`", "boolean `true`", "string \"x\"", "null", "map", "sequence".
std::string describe(const Value& value);

// Readers for one value. `expected_name` appears in the error text.
std::expected<std::uint32_t, Error> as_u32(const Value& value);
std::expected<std::uint64_t, Error> as_u64(const Value& value);
std::expected<std::int64_t, Error> as_i64(const Value& value);
std::expected<double, Error> as_f64(const Value& value);  // any JSON number
std::expected<bool, Error> as_bool(const Value& value);
std::expected<std::string, Error> as_string(const Value& value);

// Field access on an object: "missing field `{key}`" when absent; a value
// that is not an object fails as "invalid type: …, expected a map".
std::expected<const Value*, Error> field(const Value& object, std::string_view key);
// Absent or null gives nullptr.
std::expected<const Value*, Error> optional_field(const Value& object, std::string_view key);

// Typed field readers built from the two above.
std::expected<std::uint32_t, Error> u32_field(const Value& object, std::string_view key);
std::expected<std::uint64_t, Error> u64_field(const Value& object, std::string_view key);
std::expected<std::int64_t, Error> i64_field(const Value& object, std::string_view key);
std::expected<double, Error> f64_field(const Value& object, std::string_view key);
std::expected<bool, Error> bool_field(const Value& object, std::string_view key);
std::expected<std::string, Error> string_field(const Value& object, std::string_view key);
std::expected<std::optional<std::uint32_t>, Error> optional_u32_field(const Value& object, std::string_view key);
std::expected<std::optional<std::string>, Error> optional_string_field(const Value& object, std::string_view key);
std::expected<std::optional<bool>, Error> optional_bool_field(const Value& object, std::string_view key);

// Writers. Both replace invalid UTF-8 with U+FFFD instead of throwing.
std::string dump_compact(const Value& value);
std::string dump_compact(const Ordered& value);
// Two-space indent, as every JSON document users keep.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

}  // namespace base::json
