/*
 * Reads command arguments out of an Invocation: progress channels, shared state objects registered
 * with the dispatcher, and request records. read_record checks a JSON object or a positional array
 * against a RecordSpec and builds an object holding just that spec's fields; record_arg looks up
 * the argument and turns a JSON error into an ArgError for its key. The records namespace holds
 * the specs, each a name plus an ordered field list.
 */
#include "app/shell/command_args.h"

#include <array>
#include <typeinfo>

#include <fmt/format.h>

#include "app/shell/native_state.h"
#include "base/result.h"

namespace shell {
namespace {

using base::json::Value;

std::expected<const Value*, ArgError> lookup(const Invocation& call, std::string_view key) {
  return base::args::lookup(arg_source(call), key, false);
}

// Required kinds dereference value, so callers pass a non-null pointer for them; json accepts any
// value, null included, and optional kinds accept null or an absent field.
std::expected<void, base::json::Error> check_kind(const Value* value, FieldKind kind) {
  const bool absent = value == nullptr || value->is_null();
  switch (kind) {
    case FieldKind::text: TRY(base::json::as_string(*value)); return {};
    case FieldKind::u32: TRY(base::json::as_u32(*value)); return {};
    case FieldKind::u64: TRY(base::json::as_u64(*value)); return {};
    case FieldKind::json: return {};
    case FieldKind::optional_text:
      if (!absent) TRY(base::json::as_string(*value));
      return {};
    case FieldKind::optional_u32:
      if (!absent) TRY(base::json::as_u32(*value));
      return {};
    case FieldKind::optional_number:
      if (!absent) TRY(base::json::as_f64(*value));
      return {};
  }
  return {};
}

// json counts as required, so its key must be present even though any value passes check_kind.
bool required(FieldKind kind) {
  return kind == FieldKind::text || kind == FieldKind::u32 || kind == FieldKind::u64 || kind == FieldKind::json;
}

// get is a StateLookup member function; missing states or an empty result both give "state `T` is
// not managed".
template <class T>
std::expected<std::shared_ptr<T>, ArgError> managed(const Invocation& call, std::string_view key,
                                                    std::shared_ptr<T> (StateLookup::*get)() const,
                                                    std::string_view type_name) {
  std::shared_ptr<T> value = call.states ? ((*call.states).*get)() : nullptr;
  if (!value) return std::unexpected(arg_error(call.command, key, fmt::format("state `{}` is not managed", type_name)));
  return value;
}

}  // namespace

std::expected<ProgressSink, ArgError> channel_arg(const Invocation& call, std::string_view key) {
  // The key is looked up first, so a missing argument is reported before a call with no page.
  const Value* value = TRY(lookup(call, key));
  if (!call.read_channel) return std::unexpected(arg_error(call.command, key, "the call has no page to send to"));
  auto sink = call.read_channel(*value);
  // The channel reader's own error text becomes the reason.
  if (!sink) return std::unexpected(arg_error(call.command, key, sink.error()));
  return std::move(*sink);
}

std::expected<std::shared_ptr<NativeState>, ArgError> native_state_arg(const Invocation& call, std::string_view key) {
  return managed<NativeState>(call, key, &StateLookup::native_state, "NativeState");
}

std::expected<std::shared_ptr<StationRuntime>, ArgError> station_runtime_arg(const Invocation& call,
                                                                             std::string_view key) {
  return managed<StationRuntime>(call, key, &StateLookup::station_runtime, "StationRuntime");
}

std::expected<std::shared_ptr<CameraLink>, ArgError> camera_link_arg(const Invocation& call, std::string_view key) {
  return managed<CameraLink>(call, key, &StateLookup::camera_link, "CameraLink");
}

std::expected<Value, base::json::Error> read_record(const Value& value, const RecordSpec& spec) {
  Value out = Value::object();
  // Positional form: the array must hold exactly one value per field. For kExportDiagnostics, []
  // gives "invalid length 0, expected struct ExportDiagnosticsRequest with 1 elements" and ["a",
  // "b"] gives "invalid length 2, expected fewer elements in array".
  if (value.is_array()) {
    const std::size_t n = spec.fields.size();
    if (value.size() < n) {
      return std::unexpected(base::json::Error{
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), spec.name, n)});
    }
    if (value.size() > n) {
      return std::unexpected(
          base::json::Error{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    }
    for (std::size_t i = 0; i < n; ++i) {
      TRY(check_kind(&value[i], spec.fields[i].kind));
      // Each element is stored under the key of the field at its position.
      out[std::string(spec.fields[i].key)] = value[i];
    }
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected(base::json::Error{
        fmt::format("invalid type: {}, expected struct {}", base::json::describe(value), spec.name)});
  }
  for (const RecordField& field : spec.fields) {
    // Required fields go through field() and optional ones through optional_field(), which may
    // give a null pointer for a missing key.
    const Value* found = required(field.kind) ? TRY(base::json::field(value, field.key))
                                              : TRY(base::json::optional_field(value, field.key));
    TRY(check_kind(found, field.kind));
    // Only spec fields are copied, so unknown keys are dropped, and a missing optional is stored
    // as null for later readers that call at().
    out[std::string(field.key)] = found ? *found : Value(nullptr);
  }
  return out;
}

std::expected<Value, ArgError> record_arg(const Invocation& call, std::string_view key, const RecordSpec& spec) {
  const Value* value = TRY(lookup(call, key));
  // lift turns a JSON error into an ArgError for this command and key.
  return base::args::lift(arg_source(call), key, read_record(*value, spec));
}

namespace records {
namespace {
using K = FieldKind;
constexpr std::array kExportDiagnosticsFields{RecordField{"path", K::text}};
constexpr std::array kStartLiveSessionFields{
    RecordField{"serial", K::text}, RecordField{"primaryStreamId", K::u32}, RecordField{"primaryProfileIndex", K::u64},
    RecordField{"leftProfileIndex", K::u64}, RecordField{"rightProfileIndex", K::u64}};
constexpr std::array kPointCloudFields{RecordField{"sessionId", K::text}, RecordField{"frameSetId", K::text},
                                       RecordField{"decimation", K::u32}, RecordField{"minimumDepthMm", K::u32},
                                       RecordField{"maximumDepthMm", K::u32}};
constexpr std::array kExportPointCloudFields{
    RecordField{"sessionId", K::text},      RecordField{"frameSetId", K::text},
    RecordField{"decimation", K::u32},      RecordField{"minimumDepthMm", K::u32},
    RecordField{"maximumDepthMm", K::u32},  RecordField{"path", K::text}};
// Shared by both device settings records, whose settings value is passed on unchecked.
constexpr std::array kApplySettingsFields{RecordField{"serial", K::text}, RecordField{"settings", K::json}};
constexpr std::array kStartRecordingFields{RecordField{"sessionId", K::text}, RecordField{"serial", K::text},
                                           RecordField{"destination", K::optional_text}};
constexpr std::array kSnapshotFields{RecordField{"sessionId", K::text}, RecordField{"frameSetId", K::optional_text},
                                     RecordField{"destination", K::optional_text}};
constexpr std::array kAccuracyProbeFields{
    RecordField{"sessionId", K::text},     RecordField{"left", K::u32},
    RecordField{"top", K::u32},            RecordField{"width", K::u32},
    RecordField{"height", K::u32},         RecordField{"currentDistanceMm", K::optional_number},
    RecordField{"baselineMm", K::optional_number}, RecordField{"frames", K::optional_u32},
    RecordField{"warmupFrames", K::optional_u32}};
}  // namespace

const RecordSpec kExportDiagnostics{"ExportDiagnosticsRequest", kExportDiagnosticsFields};
const RecordSpec kStartLiveSession{"StartLiveSessionRequest", kStartLiveSessionFields};
const RecordSpec kPointCloud{"PointCloudRequest", kPointCloudFields};
const RecordSpec kExportPointCloud{"ExportPointCloudRequest", kExportPointCloudFields};
const RecordSpec kApplyDeviceExposure{"ApplyDeviceExposureRequest", kApplySettingsFields};
const RecordSpec kApplyDeviceDepthFilters{"ApplyDeviceDepthFiltersRequest", kApplySettingsFields};
const RecordSpec kStartRecording{"StartRecordingRequest", kStartRecordingFields};
const RecordSpec kSnapshotLiveFrameSet{"SnapshotLiveFrameSetRequest", kSnapshotFields};
// This name is what appears in the record's error messages.
const RecordSpec kAccuracyProbe{"AccuracyProbeRequestDto", kAccuracyProbeFields};
}  // namespace records

}  // namespace shell
