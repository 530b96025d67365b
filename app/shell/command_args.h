#pragma once
// Argument readers of the dispatcher: the common ones of
// base/command_args.h, plus channels, managed state and request records.
// Every failure rejects the call with the plain text
// "invalid args `{key}` for command `{cmd}`: {reason}".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/invocation.h"
#include "base/command_args.h"
#include "base/json.h"

namespace shell {

using base::args::arg_error;
using base::args::ArgError;
using base::args::json_arg;
using base::args::optional_text_arg;
using base::args::optional_u32_list_arg;
using base::args::text_arg;
using base::args::u32_arg;
using base::args::u32_list_arg;

inline base::args::ArgSource arg_source(const Invocation& call) {
  return {call.command, call.args ? &*call.args : nullptr};
}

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
