// The command contract between page and backend in one table: each command's
// argument object, its reply and how it fails. The mock backend is checked
// against it, and `contract/commands.json` (its JSON Schema form) lets the
// backend's own tests check real replies against the same shapes.
import { z } from "./zod";
import {
  AccuracyProgressSchema,
  AccuracyResultSchema,
  ArmProbeResultSchema,
  BootstrapInfoSchema,
  CalibrationSummarySchema,
  CaptureTransportCapabilitiesSchema,
  ChessboardReplySchema,
  CommandErrorSchema,
  DepthRenderOptionsSchema,
  DepthSampleSchema,
  DeviceDepthFilterSettingsSchema,
  DeviceInfoReplySchema,
  DeviceRecordSchema,
  DiagnosticEntrySchema,
  DiagnosticsExportResultSchema,
  ExposureSettingsSchema,
  LiveFrameSetSchema,
  LiveSessionStatisticsSchema,
  PointCloudExportResultSchema,
  RecordingStatusSchema,
  SerialPortListingSchema,
  SnapshotResultSchema,
  StreamFramesReplySchema,
  UploadProgressSchema,
  commandOutcome,
  decimal,
  serialNumber,
} from "./schemas";
import { AxisResultSchema, CommandOutcomeSchema, StationSnapshotSchema } from "../station/station-client";

export type ReplyKind = z.ZodType | "bytes" | "kvzr" | "kvzp";
export type FailureKind = "commandError" | "text" | "envelope" | "stationError";

export interface CommandContract {
  args: z.ZodType;
  reply: ReplyKind;
  failure: FailureKind;
}

const none = z.object({});
const u32 = z.number().int().min(0).max(0xffffffff);
const text = z.string();
const channel = z.unknown().describe("a progress channel reference");
const sessionArgs = z.object({ sessionId: decimal });
const pointCloudRequest = z.object({
  sessionId: decimal,
  frameSetId: decimal,
  decimation: z.union([z.literal(1), z.literal(2), z.literal(4), z.literal(8)]),
  minimumDepthMm: z.number(),
  maximumDepthMm: z.number(),
});
// The station's own error object: a station reply with ok false reaches the
// page as the call's rejection carrying it.
export const StationErrorSchema = z.object({
  ok: z.literal(false),
  code: z.string(),
  error: z.string(),
  detail: z.string().nullable().optional(),
});
const stationEnvelope = (result: z.ZodType) => z.union([z.object({ ok: z.literal(true), result }), StationErrorSchema]);
const calibrationBackup = z.object({ directory: text, timestamp: text, baselineMm: z.number().nullable() });
const nothing = z.null();

const json = (args: z.ZodType, reply: z.ZodType, failure: FailureKind = "commandError"): CommandContract => ({
  args,
  reply,
  failure,
});

export const commandContract: Record<string, CommandContract> = {
  get_pelvaron_bootstrap: json(none, BootstrapInfoSchema),
  refresh_devices: json(none, z.array(DeviceRecordSchema)),
  get_device_change_epoch: json(none, decimal),
  capture_transport_capabilities: json(none, CaptureTransportCapabilitiesSchema),
  set_capture_transport: json(z.object({ transport: text }), nothing, "text"),
  get_diagnostics: json(none, z.array(DiagnosticEntrySchema)),
  clear_diagnostics: json(none, nothing),
  export_diagnostics: json(z.object({ request: z.object({ path: text }) }), DiagnosticsExportResultSchema),
  start_live_session: json(
    z.object({
      request: z.object({
        serial: serialNumber,
        primaryStreamId: z.union([z.literal(1), z.literal(4)]),
        primaryProfileIndex: u32,
        leftProfileIndex: u32,
        rightProfileIndex: u32,
      }),
    }),
    decimal,
  ),
  stop_live_session: json(sessionArgs, nothing),
  poll_live_frame_set: json(
    z.object({ sessionId: decimal, afterFrameSetId: decimal.nullable().optional() }),
    LiveFrameSetSchema.nullable(),
  ),
  get_live_frame_set_member_bytes: { args: z.object({ sessionId: decimal, frameSetId: decimal, streamId: u32 }), reply: "bytes", failure: "commandError" },
  poll_live_stream_frames: json(
    z.object({ sessionId: decimal, streamIds: z.array(u32).nullable().optional(), activeStreamIds: z.array(u32).nullable().optional() }),
    StreamFramesReplySchema.nullable(),
  ),
  get_live_stream_frame_bytes: { args: z.object({ sessionId: decimal, streamId: u32, token: decimal }), reply: "bytes", failure: "commandError" },
  get_live_depth_rgba: {
    args: z.object({
      sessionId: decimal,
      streamId: u32,
      token: decimal,
      options: DepthRenderOptionsSchema,
      palette: z.array(z.number().int().min(0).max(255)).length(1024),
    }),
    reply: "kvzr",
    failure: "commandError",
  },
  sample_live_frame_set_depth: json(z.object({ sessionId: decimal, frameSetId: decimal, x: u32, y: u32 }), DepthSampleSchema),
  get_live_session_statistics: json(sessionArgs, LiveSessionStatisticsSchema),
  get_live_point_cloud: { args: z.object({ request: pointCloudRequest }), reply: "kvzp", failure: "commandError" },
  export_live_point_cloud: json(z.object({ request: pointCloudRequest.extend({ path: text }) }), PointCloudExportResultSchema),
  read_device_exposure: json(z.object({ serial: serialNumber }), ExposureSettingsSchema),
  apply_device_exposure: json(z.object({ request: z.object({ serial: serialNumber, settings: ExposureSettingsSchema }) }), ExposureSettingsSchema),
  get_device_depth_filters: json(z.object({ serial: serialNumber }), DeviceDepthFilterSettingsSchema),
  apply_device_depth_filters: json(
    z.object({ request: z.object({ serial: serialNumber, settings: DeviceDepthFilterSettingsSchema }) }),
    DeviceDepthFilterSettingsSchema,
  ),
  query_device_info: json(z.object({ serial: text }), DeviceInfoReplySchema, "text"),
  upload_firmware_usb: json(z.object({ serial: text, packagePath: text, onProgress: channel }), text, "text"),
  upload_calibration_usb: json(z.object({ serial: text, calibrationPackage: text, onProgress: channel }), text, "text"),
  start_recording: json(
    z.object({ request: z.object({ sessionId: decimal, serial: serialNumber, destination: text.nullable() }) }),
    RecordingStatusSchema,
  ),
  stop_recording: json(sessionArgs, RecordingStatusSchema.nullable()),
  get_recording_status: json(sessionArgs, RecordingStatusSchema.nullable()),
  snapshot_live_frame_set: json(
    z.object({ request: z.object({ sessionId: decimal, frameSetId: decimal.nullable(), destination: text.nullable() }) }),
    SnapshotResultSchema,
  ),
  run_accuracy_probe: json(
    z.object({
      request: z.object({
        sessionId: decimal,
        left: u32,
        top: u32,
        width: u32,
        height: u32,
        currentDistanceMm: z.number().optional(),
        baselineMm: z.number().optional(),
        frames: u32.optional(),
        warmupFrames: u32.optional(),
      }),
    }),
    commandOutcome(AccuracyResultSchema),
    "envelope",
  ),
  accuracy_probe_progress: json(sessionArgs, commandOutcome(AccuracyProgressSchema), "envelope"),
  load_station_config: json(z.object({ path: text }), stationEnvelope(z.unknown()), "envelope"),
  list_station_serial_ports: json(none, stationEnvelope(SerialPortListingSchema), "envelope"),
  set_station_serial_port: json(z.object({ port: text }), stationEnvelope(SerialPortListingSchema), "envelope"),
  station_status: json(
    none,
    z.object({
      source: text,
      capability: z.object({ available: z.boolean(), simulated: z.boolean(), evidence: text }),
      reason: z.object({ code: text, message: text }).nullable(),
    }),
    "text",
  ),
  probe_station_arm: json(none, stationEnvelope(ArmProbeResultSchema), "envelope"),
  station_snapshot: json(none, StationSnapshotSchema, "stationError"),
  station_command: json(z.object({ name: text, args: z.record(z.string(), z.unknown()) }), CommandOutcomeSchema, "stationError"),
  station_frame: json(z.object({ pane: text }), z.unknown(), "stationError"),
  detect_station_chessboard: json(z.object({ pattern: text.nullable().optional() }), ChessboardReplySchema, "stationError"),
  station_calibration_summary: json(none, stationEnvelope(CalibrationSummarySchema), "envelope"),
  upload_calibration_package: json(z.object({ boardHost: text, calibDir: text }), text, "text"),
  list_calibration_backups: json(z.object({ boardHost: text }), z.array(calibrationBackup), "text"),
  restore_calibration: json(z.object({ boardHost: text, backupDir: text }), text, "text"),
};

// The ok results of station_command that the station screen reads beyond the
// outcome, by station command name (the other results it does not read).
export const stationResults: Record<string, z.ZodType> = { set_axis: AxisResultSchema, nudge_to: AxisResultSchema };

export const channelMessages = { upload_firmware_usb: UploadProgressSchema, upload_calibration_usb: UploadProgressSchema };

function jsonSchema(schema: z.ZodType) {
  return z.toJSONSchema(schema, { unrepresentable: "any", io: "input" });
}

/** The contract as plain JSON: argument and reply JSON Schemas per command. */
export function contractDocument() {
  return {
    commands: Object.fromEntries(
      Object.entries(commandContract).map(([name, contract]) => [
        name,
        {
          args: jsonSchema(contract.args),
          reply: typeof contract.reply === "string" ? contract.reply : jsonSchema(contract.reply),
          failure: contract.failure,
          ...(name in channelMessages ? { channelMessage: jsonSchema(UploadProgressSchema) } : {}),
        },
      ]),
    ),
    commandError: jsonSchema(CommandErrorSchema),
    stationError: jsonSchema(StationErrorSchema),
    stationResults: Object.fromEntries(Object.entries(stationResults).map(([name, schema]) => [name, jsonSchema(schema)])),
  };
}
