#pragma once
// Argument readers of the dispatcher, one per argument kind. Every failure
// rejects the call with the plain text
// "invalid args `{key}` for command `{cmd}`: {reason}", the reason in the
// JSON reader's words ("missing field `x`", "invalid type: string \"a\",
// expected u32", "duplicate field `x`", ...).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/invocation.h"
#include "base/json.h"

namespace shell {

struct ArgError {
  std::string message;
};

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason);

std::expected<std::string, ArgError> text_arg(const Invocation& call, std::string_view key);
// Absent or null: none.
std::expected<std::optional<std::string>, ArgError> optional_text_arg(const Invocation& call, std::string_view key);
// A JSON integer in 0..=4294967295; no fractions, strings or exponents.
std::expected<std::uint32_t, ArgError> u32_arg(const Invocation& call, std::string_view key);
std::expected<std::vector<std::uint32_t>, ArgError> u32_list_arg(const Invocation& call, std::string_view key);
std::expected<std::optional<std::vector<std::uint32_t>>, ArgError> optional_u32_list_arg(const Invocation& call,
                                                                                       std::string_view key);
// Any JSON value, unchanged; the key must be present.
std::expected<base::json::Value, ArgError> json_arg(const Invocation& call, std::string_view key);
std::expected<ProgressSink, ArgError> channel_arg(const Invocation& call, std::string_view key);

// The managed values; they fail only when never registered.
std::expected<std::shared_ptr<NativeState>, ArgError> native_state_arg(const Invocation& call, std::string_view key);
std::expected<std::shared_ptr<StationRuntime>, ArgError> station_runtime_arg(const Invocation& call,
                                                                             std::string_view key);
std::expected<std::shared_ptr<CameraLink>, ArgError> camera_link_arg(const Invocation& call, std::string_view key);

// Request records. A record is a JSON object (unknown keys ignored, a key
// given twice refused by the strict reader) or an array of its field values
// in field order.
enum class FieldKind : std::uint8_t {
  text,
  optional_text,
  u32,
  optional_u32,
  u64,
  optional_number,
  json,  // any value, read by the body's own Part
};

struct RecordField {
  std::string_view key;
  FieldKind kind;
};

struct RecordSpec {
  std::string_view name;  // "StartLiveSessionRequest"
  std::span<const RecordField> fields;
};

// The record as an object holding exactly its fields (absent optionals as
// null), each checked against its kind.
std::expected<base::json::Value, base::json::Error> read_record(const base::json::Value& value, const RecordSpec& spec);
std::expected<base::json::Value, ArgError> record_arg(const Invocation& call, std::string_view key,
                                                      const RecordSpec& spec);

namespace records {
extern const RecordSpec kExportDiagnostics;
extern const RecordSpec kStartLiveSession;
extern const RecordSpec kPointCloud;
extern const RecordSpec kExportPointCloud;
extern const RecordSpec kApplyDeviceExposure;
extern const RecordSpec kApplyDeviceDepthFilters;
extern const RecordSpec kStartRecording;
extern const RecordSpec kSnapshotLiveFrameSet;
extern const RecordSpec kAccuracyProbe;
}  // namespace records

}  // namespace shell
