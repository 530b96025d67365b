// Reply schemas: every backend reply is checked here before a view sees it.
// Objects drop keys they do not name; 64-bit identifiers and counters travel
// as decimal texts and are never accepted as numbers.
import { z } from "./zod";

export const decimal = z.string().regex(/^[0-9]+$/, "expected a decimal text");
const int = () => z.number().int();
const count = () => int().nonnegative();
const positive = () => int().positive();
const textOrNull = () => z.string().nullable();

export const errorSubsystems = [
  "device",
  "stream",
  "session",
  "pointCloud",
  "control",
  "record",
  "station",
  "diagnostics",
  "protocol",
] as const;
export const ErrorSubsystemSchema = z.enum(errorSubsystems);
export type ErrorSubsystem = z.infer<typeof ErrorSubsystemSchema>;

export const CommandErrorSchema = z.object({
  code: z.string(),
  severity: z.enum(["warning", "error"]),
  subsystem: ErrorSubsystemSchema,
  retryable: z.boolean(),
  messageKey: z.string(),
  actionKey: textOrNull(),
  context: z.record(z.string(), z.unknown()),
  raw: z.string(),
});
export type CommandError = z.infer<typeof CommandErrorSchema>;

export const serialNumber = z.string().regex(/^KVZ[0-9A-F]{16}$/, "expected a camera serial number");

export const DeviceRecordSchema = z.object({
  id: z.string(),
  serial: serialNumber,
  model: z.string(),
  usbIdentity: z.string(),
  firmware: textOrNull(),
  state: z.enum(["available", "busy", "disconnected"]),
  backend: z.string(),
  controlTransport: z.enum(["unavailable", "uvcVendor"]),
  depthFilterControlAvailable: z.boolean(),
});
export type DeviceRecord = z.infer<typeof DeviceRecordSchema>;

export const SupportStatusSchema = z.object({ supported: z.boolean(), reason: textOrNull() });
export type SupportStatus = z.infer<typeof SupportStatusSchema>;

export const DepthIntrinsicsSchema = z.object({
  width: positive(),
  height: positive(),
  fx: z.number().positive(),
  fy: z.number().positive(),
  cx: z.number(),
  cy: z.number(),
});
export type DepthIntrinsics = z.infer<typeof DepthIntrinsicsSchema>;

export const StreamProfileRecordSchema = z.object({
  deviceSerial: serialNumber.optional(),
  profileIndex: count(),
  streamId: count(),
  formatId: count(),
  stream: z.string(),
  width: positive(),
  height: positive(),
  fps: z.number().positive(),
  format: z.string(),
  strideBytes: count(),
  compressed: z.boolean(),
  nativeFormat: z.string(),
  nativeDescription: z.string(),
  previewSupport: SupportStatusSchema,
  pointCloudSupport: SupportStatusSchema,
  recordSupport: SupportStatusSchema,
  intrinsics: DepthIntrinsicsSchema.nullable(),
});
export type StreamProfileRecord = z.infer<typeof StreamProfileRecordSchema>;

export const MediaTypeSchema = z.enum(["depth16le", "image/jpeg", "application/octet-stream"]);

export const FrameSetMemberSchema = z.object({
  streamId: count(),
  formatId: count(),
  width: positive(),
  height: positive(),
  strideBytes: count(),
  mediaType: MediaTypeSchema,
  dataSize: count(),
});
export type FrameSetMember = z.infer<typeof FrameSetMemberSchema>;

export const LiveFrameSetSchema = z.object({
  sessionId: decimal,
  frameSetId: decimal,
  nativeTimestampUs: decimal,
  members: z.array(FrameSetMemberSchema).min(3),
});
export type LiveFrameSet = z.infer<typeof LiveFrameSetSchema>;

export const StreamFrameSchema = z.object({
  streamId: count(),
  formatId: count(),
  frameSetId: decimal,
  width: positive(),
  height: positive(),
  strideBytes: count(),
  nativeSequence: count(),
  deviceTimestampUs: decimal,
  syncFlags: count(),
  token: decimal,
  mediaType: MediaTypeSchema,
  dataSize: count(),
});
export type StreamFrame = z.infer<typeof StreamFrameSchema>;

export const StreamFramesReplySchema = z.object({
  sessionId: decimal,
  frames: z.array(StreamFrameSchema),
});
export type StreamFramesReply = z.infer<typeof StreamFramesReplySchema>;

export const LiveSessionStatisticsSchema = z.object({
  sessionId: decimal,
  emittedFrameSets: decimal,
  rejectedMetadata: decimal,
  rejectedRepeated: decimal,
  rejectedDuplicate: decimal,
  droppedOverflow: decimal,
  droppedIncomplete: decimal,
  consumerReplaced: decimal,
  streamReplaced: decimal,
  streamFrames: decimal,
  streamGateHeld: decimal,
  streamGateOverwritten: decimal,
  streamPairs: decimal,
  streamRepeated: decimal.optional(),
  workerRounds: decimal,
  workerFrames: decimal,
  workerError: textOrNull(),
});
export type LiveSessionStatistics = z.infer<typeof LiveSessionStatisticsSchema>;

const depthMm = () => z.number().min(0).max(65535);

export const DeviceDepthFilterSettingsSchema = z
  .object({
    confidenceThreshold: z.number().min(0).max(1),
    minimumDepthMm: depthMm(),
    maximumDepthMm: depthMm(),
    spatialFilterDeltaQ4: int().min(0).max(65535),
  })
  .superRefine((settings, ctx) => {
    const bothSet = settings.minimumDepthMm !== 0 && settings.maximumDepthMm !== 0;
    if (bothSet && settings.minimumDepthMm > settings.maximumDepthMm) {
      ctx.addIssue({
        code: "custom",
        path: ["maximumDepthMm"],
        message: "minimumDepthMm must not exceed maximumDepthMm",
      });
    }
  });
export type DeviceDepthFilterSettings = z.infer<typeof DeviceDepthFilterSettingsSchema>;

export const ExposureSettingsSchema = z.object({
  aeEnabled: z.boolean(),
  aeSetpoint: int().min(0).max(254),
  shutterUs: int().min(30).max(28000),
  againX100: int().min(100).max(198),
  dgainX100: int().min(100).max(800),
  ispgainX100: int().min(100).max(1600),
  clamped: z.boolean().optional(),
});
export type ExposureSettings = z.infer<typeof ExposureSettingsSchema>;

// The backend also logs subsystems of its own (a terminated renderer is logged
// as "webview"); one such entry must not make the whole list unreadable, so
// the subsystem is any text here and the logs panel shows unknown ones plainly.
export const DiagnosticEntrySchema = z.object({
  id: z.string(),
  timestamp: z.string(),
  severity: z.enum(["info", "warning", "error"]),
  subsystem: z.string(),
  code: z.string(),
  summaryKey: z.string(),
  raw: z.string(),
  detail: textOrNull().optional(),
  retryable: z.boolean().optional(),
  actionKey: textOrNull().optional(),
});
export type DiagnosticEntry = z.infer<typeof DiagnosticEntrySchema>;

export const RuntimeCapabilitiesSchema = z.object({
  preview: z.boolean(),
  recording: z.boolean(),
  deviceControl: z.boolean(),
});

export const BootstrapInfoSchema = z.object({
  fixture: z.boolean(),
  runtimeCapabilities: RuntimeCapabilitiesSchema,
  devices: z.array(DeviceRecordSchema),
  profiles: z.array(StreamProfileRecordSchema),
  diagnostics: z.array(DiagnosticEntrySchema),
});
export type BootstrapInfo = z.infer<typeof BootstrapInfoSchema>;

export const CaptureTransportCapabilitiesSchema = z.object({ uvc: z.boolean(), ncm: z.boolean() });
export type CaptureTransportCapabilities = z.infer<typeof CaptureTransportCapabilitiesSchema>;

export const SnapshotResultSchema = z.object({
  path: z.string(),
  frameSetId: decimal,
  files: z.array(z.string()),
  /** A snapshot whose folder could not be flushed: it may not be on disk yet. */
  warning: z.string().optional(),
});
export type SnapshotResult = z.infer<typeof SnapshotResultSchema>;

/** export_diagnostics: null, or the warning of a bundle saved whose folder could not be flushed: it may not be on disk yet. */
export const DiagnosticsExportResultSchema = z.object({ warning: z.string() }).nullable();

export const RecordingStatusSchema = z.object({
  sessionId: decimal,
  destination: z.string(),
  partialPath: z.string(),
  startedAtUnixMs: decimal.optional(),
  active: z.boolean(),
  writtenFrameSets: decimal,
  droppedFrameSets: decimal,
  error: textOrNull(),
  /** A saved recording whose folder could not be flushed: it may not be on disk yet. */
  warning: z.string().optional(),
});
export type RecordingStatus = z.infer<typeof RecordingStatusSchema>;

export const DepthSampleSchema = z.object({
  frameSetId: decimal,
  x: count(),
  y: count(),
  millimeters: count(),
  valid: z.boolean(),
});
export type DepthSample = z.infer<typeof DepthSampleSchema>;

export const PointCloudExportResultSchema = z.object({
  frameSetId: decimal,
  path: z.string().min(1),
  pointCount: count(),
  unit: z.literal("metres"),
  coordinateSystem: z.string().min(1),
});
export type PointCloudExportResult = z.infer<typeof PointCloudExportResultSchema>;

const usbId = () => int().min(0).max(65535).nullable();

export const SerialPortInfoSchema = z.object({
  path: z.string().min(1),
  kind: z.enum(["usbAcm", "usbSerial"]),
  vendorId: usbId(),
  productId: usbId(),
  manufacturer: textOrNull(),
  product: textOrNull(),
  serialNumber: textOrNull(),
  driver: textOrNull(),
});
export type SerialPortInfo = z.infer<typeof SerialPortInfoSchema>;

export const SerialPortListingSchema = z.object({
  configPath: z.string(),
  currentPort: z.string(),
  configBaselineMm: z.number().nullable().optional(),
  ports: z.array(SerialPortInfoSchema),
  note: textOrNull(),
});
export type SerialPortListing = z.infer<typeof SerialPortListingSchema>;

export const CalibrationSummarySchema = z.object({
  baselineMm: textOrNull(),
  finishedUnixS: textOrNull(),
  runDir: textOrNull(),
  note: z.string(),
});
export type CalibrationSummary = z.infer<typeof CalibrationSummarySchema>;

export const AccuracyProgressSchema = z.object({
  running: z.boolean(),
  framesUsed: z.number(),
  framesRequested: z.number(),
});
export type AccuracyProgress = z.infer<typeof AccuracyProgressSchema>;

export const AccuracyVerdictSchema = z.enum(["good", "fair", "poor"]).nullable();

// A statistic that is not finite cannot travel as a JSON number; the backend
// writes null and the page shows a dash.
const statistic = () => z.number().nullable();
const statisticPair = () => z.tuple([statistic(), statistic()]);

export const AccuracyReferenceSchema = z.object({
  distanceMm: statistic(),
  disparityPx: statistic(),
  mmPerPx: statistic(),
  quantizationMm: statistic(),
  noiseExpectedMm: statisticPair(),
  noiseLimitMm: statisticPair(),
  framePlanarityLimitMm: statisticPair(),
  systematicPlanarityLimitMm: statisticPair(),
  zErrorLimitMm: statisticPair(),
  noiseLimitPx: statisticPair(),
  systematicLimitPx: statisticPair(),
  zErrorLimitPx: statisticPair(),
});

export const AccuracyResultSchema = z.object({
  roi: z.object({ left: z.number(), top: z.number(), width: z.number(), height: z.number() }),
  pixelCount: statistic(),
  framesCaptured: statistic(),
  framesUsed: statistic(),
  durationS: statistic(),
  fps: statistic(),
  validRatio: statistic(),
  meanZMm: statistic(),
  spatialStdMm: statistic(),
  planeDepthMm: statistic(),
  zErrorMm: statistic(),
  zErrorPct: statistic(),
  rmsErrorMm: statistic(),
  rmsErrorFrameMm: statistic(),
  subpixelRmsPx: statistic(),
  subpixelRmsFramePx: statistic(),
  temporalNoiseMm: statistic(),
  temporalNoiseMedianMm: statistic(),
  temporalNoisePx: statistic(),
  outlierRatio: statistic(),
  tiltDeg: statistic(),
  driftMm: statistic(),
  fillRatioSpread: statistic(),
  intrinsics: z.object({ fx: statistic(), fy: statistic(), cx: statistic(), cy: statistic() }),
  baselineMm: statistic(),
  baselineSource: z.string().optional(),
  reference: AccuracyReferenceSchema.nullable(),
  verdicts: z.object({
    fill: AccuracyVerdictSchema,
    planarity: AccuracyVerdictSchema,
    framePlanarity: AccuracyVerdictSchema,
    zError: AccuracyVerdictSchema,
    noise: AccuracyVerdictSchema,
    subpixel: AccuracyVerdictSchema,
  }),
  summary: z.string(),
  savedTo: z.string().optional(),
  geometryNote: z.string().optional(),
  note: z.string().optional(),
});
export type AccuracyResult = z.infer<typeof AccuracyResultSchema>;

// The arm probe answers whether the arm replied and the line it replied with.
export const ArmProbeResultSchema = z.object({ online: z.boolean(), line: z.string() });
export type ArmProbeResult = z.infer<typeof ArmProbeResultSchema>;

const point = () => z.tuple([z.number(), z.number()]);

export const ChessboardDetectionSchema = z.object({
  ok: z.literal(true),
  pattern: z.object({ cols: int().min(2), rows: int().min(2) }),
  image: z.object({ width: positive(), height: positive() }),
  corners: z.array(point()).min(1),
  center: point(),
  margin_px: z.number(),
});
export type ChessboardDetection = z.infer<typeof ChessboardDetectionSchema>;

export const OutcomeFailureSchema = z.object({ ok: z.literal(false), error: z.string() });
export type OutcomeFailure = z.infer<typeof OutcomeFailureSchema>;

export const ChessboardReplySchema = z.union([ChessboardDetectionSchema, OutcomeFailureSchema]);
export type ChessboardReply = z.infer<typeof ChessboardReplySchema>;

export function commandOutcome<T extends z.ZodType>(result: T) {
  return z.union([z.object({ ok: z.literal(true), result }), OutcomeFailureSchema]);
}
export type CommandOutcome<T> = { ok: true; result: T } | OutcomeFailure;

export const UploadProgressSchema = z.object({ sentBytes: count(), totalBytes: count() });
export type UploadProgress = z.infer<typeof UploadProgressSchema>;

export const DeviceInfoReplySchema = z.object({
  firmwareVersion: z.string().nullable(),
  calibrationMtime: z.number().nullable(),
});
export type DeviceInfoReply = z.infer<typeof DeviceInfoReplySchema>;

export const DepthRenderOptionsSchema = z.object({
  autoRange: z.boolean(),
  minimumDepthMm: z.number(),
  maximumDepthMm: z.number(),
  spatialFilter: z.boolean(),
  spatialFilterDeltaMm: z.number(),
  holeFilling: z.boolean(),
  holeFillingRadius: z.number(),
  holeFillingDeltaMm: z.number(),
});
export type DepthRenderOptions = z.infer<typeof DepthRenderOptionsSchema>;
