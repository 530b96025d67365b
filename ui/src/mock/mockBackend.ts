// A stand-in for the desktop backend: it answers every command the page may
// call, and the kvzframe scheme, from a simulated camera, with the reply
// shapes and error records of the real one. Unit tests call it in-process;
// browser tests reach the same object through the mock HTTP server.
import { DepthRenderOptionsSchema, type DiagnosticEntry, type ExposureSettings } from "../api/schemas";
import { MockRejection, commandError, frameSetReplaced, reject, sessionNotStarted, sessionReplaced } from "./commandErrors";

export { MockRejection };
import {
  DEPTH_INTRINSICS,
  FRAME_HEIGHT,
  FRAME_RATE,
  FRAME_WIDTH,
  FrameSource,
  STREAM_DEPTH,
  STREAM_LEFT_IR,
  STREAM_PSEUDO_COLOR,
  STREAM_RIGHT_IR,
  deviceRecord,
  streamProfiles,
} from "./mockCamera";
import { writeDepthRender, writePointCloud } from "./payloadWriters";
import { NO_DEPTH } from "./syntheticScene";
import { stationCommands } from "./mockStation";

export type ChannelSend = (channel: unknown, message: unknown) => void;

/** What the backend answers: a JSON value or raw bytes; a rejection is thrown as its value. */
export type MockReply = unknown;


export interface FrameResponse {
  status: number;
  headers: Record<string, string>;
  body: Uint8Array;
}

export interface MockBackendOptions {
  /** Milliseconds; frames advance at the camera's rate against this clock. */
  now?: () => number;
  serials?: string[];
}

export const DEFAULT_SERIAL = "KVZ7C3E4301A0B1C2D3";
const FRAME_PERIOD_MS = 1000 / FRAME_RATE;
// The real backend serves only the newest frame of a stream; the simulation
// keeps a couple of seconds so slow test machines do not race the clock.
const TOKEN_WINDOW = 60;
const FIRST_FRAME_SET_ID = 1000;

interface Session {
  id: string;
  serial: string;
  primaryStreamId: number;
  startedAt: number;
  recording: Recording | null;
}

interface Recording {
  sessionId: string;
  destination: string;
  startedAtUnixMs: number;
  startedAt: number;
  stoppedAt: number | null;
}


function text(args: Record<string, unknown>, key: string, command: string): string {
  const value = args[key];
  if (typeof value !== "string") reject(`invalid args \`${key}\` for command \`${command}\`: expected a string`);
  return value;
}

function u32(args: Record<string, unknown>, key: string, command: string): number {
  const value = args[key];
  if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    reject(`invalid args \`${key}\` for command \`${command}\`: expected an unsigned 32-bit integer`);
  }
  return value;
}

function record(args: Record<string, unknown>, key: string, command: string): Record<string, unknown> {
  const value = args[key];
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    reject(`invalid args \`${key}\` for command \`${command}\`: expected an object`);
  }
  return value as Record<string, unknown>;
}

const json = (value: unknown) => new TextEncoder().encode(JSON.stringify(value));

function frameAnswer(status: number, contentType: string, body: Uint8Array): FrameResponse {
  return {
    status,
    headers: { "Content-Type": contentType, "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" },
    body,
  };
}

const textAnswer = (status: number, message: string) =>
  frameAnswer(status, "text/plain; charset=utf-8", new TextEncoder().encode(message));

export class MockBackend {
  private readonly now: () => number;
  private readonly frames = new FrameSource();
  private serials: string[];
  private epoch = 0n;
  private reportedEpoch = 0n;
  private diagnostics: DiagnosticEntry[] = [];
  private diagnosticCount = 0;
  private session: Session | null = null;
  private sessionCounter = 0;
  private recording: Recording | null = null;
  private readonly exposure = new Map<string, ExposureSettings>();
  private readonly depthFilters = new Map<string, Record<string, number>>();
  private readonly failures = new Map<string, unknown>();
  /** Calls in arrival order, for tests that check what the page sent. */
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly station = stationCommands();

  constructor(options: MockBackendOptions = {}) {
    this.now = options.now ?? (() => performance.now());
    this.serials = [...(options.serials ?? [DEFAULT_SERIAL])];
  }

  // ---- knobs for tests ----

  /** Makes the next call of `command` reject with `rejection`. */
  failNext(command: string, rejection: unknown): void {
    this.failures.set(command, rejection);
  }

  plug(serial: string): void {
    if (!this.serials.includes(serial)) this.serials.push(serial);
    this.epoch++;
  }

  unplug(serial: string): void {
    this.serials = this.serials.filter((known) => known !== serial);
    this.epoch++;
  }

  // ---- commands ----

  async invoke(command: string, rawArgs: unknown, send: ChannelSend = () => {}): Promise<MockReply> {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    this.calls.push({ command, args });
    if (this.failures.has(command)) {
      const failure = this.failures.get(command);
      this.failures.delete(command);
      reject(failure);
    }
    const handler = this.handlers[command];
    if (!handler) reject(`command ${command} not found`);
    return handler(args, send);
  }

  private readonly handlers: Record<string, (args: Record<string, unknown>, send: ChannelSend) => unknown> = {
    get_pelvaron_bootstrap: () => this.bootstrap(),
    refresh_devices: () => this.refreshDevices(),
    get_device_change_epoch: () => this.epoch.toString(),
    capture_transport_capabilities: () => ({ uvc: true, ncm: false }),
    set_capture_transport: (args) =>
      text(args, "transport", "set_capture_transport") === "uvc" ? null : reject("GUI capture supports UVC only"),
    get_diagnostics: () => this.diagnostics.map((entry) => ({ ...entry })),
    clear_diagnostics: () => {
      this.diagnostics = [];
      return null;
    },
    export_diagnostics: (args) => this.exportDiagnostics(record(args, "request", "export_diagnostics")),
    start_live_session: (args) => this.startSession(record(args, "request", "start_live_session")),
    stop_live_session: (args) => this.stopSession(text(args, "sessionId", "stop_live_session")),
    poll_live_frame_set: (args) => this.pollFrameSet(args),
    get_live_frame_set_member_bytes: (args) => this.frameSetMemberBytes(args),
    poll_live_stream_frames: (args) => this.pollStreamFrames(args),
    get_live_stream_frame_bytes: (args) => this.streamFrameBytes(args),
    get_live_depth_rgba: (args) => this.depthRgbaCommand(args),
    sample_live_frame_set_depth: (args) => this.sampleDepth(args),
    get_live_session_statistics: (args) => this.statistics(text(args, "sessionId", "get_live_session_statistics")),
    get_live_point_cloud: (args) => this.pointCloudCommand(record(args, "request", "get_live_point_cloud")),
    export_live_point_cloud: (args) => this.exportPointCloud(record(args, "request", "export_live_point_cloud")),
    read_device_exposure: (args) => ({ ...this.exposureOf(text(args, "serial", "read_device_exposure")) }),
    apply_device_exposure: (args) => this.applyExposure(record(args, "request", "apply_device_exposure")),
    get_device_depth_filters: (args) => ({ ...this.filtersOf(text(args, "serial", "get_device_depth_filters")) }),
    apply_device_depth_filters: (args) => this.applyFilters(record(args, "request", "apply_device_depth_filters")),
    query_device_info: (args) => this.deviceInfo(text(args, "serial", "query_device_info")),
    upload_firmware_usb: (args, send) => this.upload(args, "packagePath", send),
    upload_calibration_usb: (args, send) => this.upload(args, "calibrationPackage", send),
    start_recording: (args) => this.startRecording(record(args, "request", "start_recording")),
    stop_recording: (args) => this.stopRecording(text(args, "sessionId", "stop_recording")),
    get_recording_status: (args) => this.recordingStatus(text(args, "sessionId", "get_recording_status")),
    snapshot_live_frame_set: (args) => this.snapshot(record(args, "request", "snapshot_live_frame_set")),
    run_accuracy_probe: (args) => this.accuracyProbe(record(args, "request", "run_accuracy_probe")),
    accuracy_probe_progress: (args) => this.accuracyProgress(text(args, "sessionId", "accuracy_probe_progress")),
    ...this.station.handlers,
  };

  private addDiagnostic(entry: Omit<DiagnosticEntry, "id" | "timestamp">): void {
    const timestamp = `unix-ms:${Date.now()}`;
    this.diagnostics.push({ id: `${timestamp}:${this.diagnosticCount++}:${entry.code}`, timestamp, ...entry });
    if (this.diagnostics.length > 256) this.diagnostics.shift();
  }

  private bootstrap() {
    const profiles = this.serials.flatMap(streamProfiles);
    const connected = this.serials.length > 0;
    return {
      fixture: false,
      runtimeCapabilities: { preview: connected, recording: connected, deviceControl: connected },
      devices: this.serials.map((serial, index) => deviceRecord(serial, index + 3)),
      profiles,
      diagnostics: this.diagnostics.map((entry) => ({ ...entry })),
    };
  }

  private refreshDevices() {
    if (this.session && !this.serials.includes(this.session.serial)) {
      this.recording = null;
      this.session = null;
      this.addDiagnostic({
        severity: "warning",
        subsystem: "record",
        code: "RECORDING_STOPPED_DEVICE_REMOVED",
        summaryKey: "logs.recordingStopped",
        raw: "active camera was removed; recording was finalized before session teardown",
        detail: null,
        retryable: true,
        actionKey: "actions.refresh",
      });
    }
    if (this.reportedEpoch !== this.epoch) {
      this.addDiagnostic({
        severity: "info",
        subsystem: "device",
        code: "DEVICE_CONNECTION_CHANGED",
        summaryKey: "logs.deviceChanged",
        raw: `SDK device-change epoch advanced from ${this.reportedEpoch} to ${this.epoch}`,
        detail: null,
        retryable: true,
        actionKey: "actions.refresh",
      });
      this.reportedEpoch = this.epoch;
    }
    return this.bootstrap().devices;
  }

  private exportDiagnostics(request: Record<string, unknown>) {
    const path = String(request.path ?? "");
    if (!path.endsWith(".json") || !path.startsWith("/")) {
      reject(
        commandError(
          "DIAGNOSTICS_EXPORT_INVALID_PATH",
          "diagnostics",
          "errors.diagnosticsFailed",
          `support bundle path must be an absolute .json path: ${path}`,
        ),
      );
    }
    return null;
  }

  // ---- live session ----

  private startSession(request: Record<string, unknown>): string {
    const serial = String(request.serial ?? "");
    const primary = Number(request.primaryStreamId);
    if (!this.serials.includes(serial)) {
      reject(
        commandError("LIVE_SESSION_START_FAILED", "session", "errors.streamFailed", `device ${serial} is not connected`),
      );
    }
    if (primary !== STREAM_DEPTH && primary !== STREAM_PSEUDO_COLOR) {
      reject(
        commandError("LIVE_SESSION_START_FAILED", "session", "errors.streamFailed", "primary stream must be 1 or 4"),
      );
    }
    this.recording = null;
    const id = String(++this.sessionCounter);
    this.session = { id, serial, primaryStreamId: primary, startedAt: this.now(), recording: null };
    return id;
  }

  private stopSession(sessionId: string): null {
    this.requireSession(sessionId);
    this.session = null;
    this.recording = null;
    return null;
  }

  private requireSession(sessionId: string): Session {
    if (!this.session) reject(sessionNotStarted());
    if (this.session.id !== sessionId) reject(sessionReplaced());
    return this.session;
  }

  /** The sequence number of the newest frame set, counted from 1. */
  private sequence(session: Session): number {
    return Math.floor(((this.now() - session.startedAt) * FRAME_RATE) / 1000) + 1;
  }

  private frameSetId(sequence: number): bigint {
    return BigInt(FIRST_FRAME_SET_ID + sequence);
  }

  private sequenceOfFrameSet(frameSetId: unknown): number {
    if (typeof frameSetId !== "string" || !/^[0-9]+$/.test(frameSetId)) return -1;
    return Number(BigInt(frameSetId) - BigInt(FIRST_FRAME_SET_ID));
  }

  /** The frame set an id names while it is still among the newest few; else the backend's refusal. */
  private recentFrameSet(session: Session, frameSetId: unknown): number {
    const sequence = this.sequenceOfFrameSet(frameSetId);
    const current = this.sequence(session);
    if (sequence < 1 || sequence > current || current - sequence > TOKEN_WINDOW) reject(frameSetReplaced());
    return sequence;
  }

  private streamIds(session: Session): number[] {
    return [session.primaryStreamId, STREAM_LEFT_IR, STREAM_RIGHT_IR];
  }

  private member(streamId: number) {
    const depth = streamId === STREAM_DEPTH;
    return {
      streamId,
      formatId: depth ? 1 : streamId === STREAM_PSEUDO_COLOR ? 6 : 2,
      width: FRAME_WIDTH,
      height: FRAME_HEIGHT,
      strideBytes: depth ? FRAME_WIDTH * 2 : 0,
      mediaType: depth ? "depth16le" : "image/jpeg",
    };
  }

  private memberBytes(streamId: number, sequence: number): Uint8Array {
    if (streamId === STREAM_DEPTH) {
      const depth = this.frames.depth(sequence);
      return new Uint8Array(depth.buffer, depth.byteOffset, depth.byteLength);
    }
    return this.frames.jpeg(streamId, sequence);
  }

  private pollFrameSet(args: Record<string, unknown>) {
    const sessionId = text(args, "sessionId", "poll_live_frame_set");
    const session = this.requireSession(sessionId);
    const sequence = this.sequence(session);
    const after = args.afterFrameSetId;
    if (typeof after === "string" && this.sequenceOfFrameSet(after) >= sequence) return null;
    const frameSetId = this.frameSetId(sequence);
    return {
      sessionId,
      frameSetId: frameSetId.toString(),
      nativeTimestampUs: String(Math.round(sequence * FRAME_PERIOD_MS * 1000)),
      members: this.streamIds(session).map((streamId) => ({
        ...this.member(streamId),
        dataSize: this.memberBytes(streamId, sequence).byteLength,
      })),
    };
  }

  private frameSetMemberBytes(args: Record<string, unknown>) {
    const session = this.requireSession(text(args, "sessionId", "get_live_frame_set_member_bytes"));
    const frameSetId = text(args, "frameSetId", "get_live_frame_set_member_bytes");
    const streamId = u32(args, "streamId", "get_live_frame_set_member_bytes");
    const sequence = this.recentFrameSet(session, frameSetId);
    if (!this.streamIds(session).includes(streamId)) {
      reject(
        commandError("LIVE_FRAME_SET_MEMBER_MISSING", "session", "errors.streamFailed", `stream ${streamId} is not a member`),
      );
    }
    return this.memberBytes(streamId, sequence);
  }

  private token(sequence: number, streamId: number): string {
    return String(sequence * 16 + streamId);
  }

  private pollStreamFrames(args: Record<string, unknown>) {
    const sessionId = text(args, "sessionId", "poll_live_stream_frames");
    const session = this.requireSession(sessionId);
    const sequence = this.sequence(session);
    const wanted = Array.isArray(args.streamIds) ? (args.streamIds as number[]) : this.streamIds(session);
    const frames = wanted
      .filter((streamId) => this.streamIds(session).includes(streamId))
      .map((streamId) => ({
        ...this.member(streamId),
        frameSetId: this.frameSetId(sequence).toString(),
        nativeSequence: sequence,
        deviceTimestampUs: String(Math.round(sequence * FRAME_PERIOD_MS * 1000)),
        syncFlags: 0,
        token: this.token(sequence, streamId),
        dataSize: this.memberBytes(streamId, sequence).byteLength,
      }));
    return frames.length === 0 ? null : { sessionId, frames };
  }

  /** The frame a token names while it is still among the newest few; else the backend's refusal. */
  private frameOfToken(session: Session, streamId: number, token: string): number {
    const value = /^[0-9]+$/.test(token) ? Number(token) : -1;
    const sequence = Math.floor(value / 16);
    const current = this.sequence(session);
    if (value % 16 !== streamId || !this.streamIds(session).includes(streamId) || sequence > current || current - sequence > TOKEN_WINDOW) {
      reject(
        commandError("LIVE_STREAM_FRAME_REPLACED", "session", "errors.streamFailed", "live stream frame was replaced"),
      );
    }
    return sequence;
  }

  private streamFrameBytes(args: Record<string, unknown>) {
    const session = this.requireSession(text(args, "sessionId", "get_live_stream_frame_bytes"));
    const streamId = u32(args, "streamId", "get_live_stream_frame_bytes");
    const sequence = this.frameOfToken(session, streamId, text(args, "token", "get_live_stream_frame_bytes"));
    return this.memberBytes(streamId, sequence);
  }

  private renderDepth(sequence: number, options: unknown, palette: unknown): Uint8Array {
    const parsedOptions = DepthRenderOptionsSchema.safeParse(options);
    const validPalette =
      Array.isArray(palette) &&
      palette.length === 1024 &&
      palette.every((value) => Number.isInteger(value) && value >= 0 && value <= 255);
    if (!parsedOptions.success || !validPalette) throw new RangeError("invalid render options");
    const depth = this.frames.depth(sequence);
    let minimum = parsedOptions.data.minimumDepthMm;
    let maximum = parsedOptions.data.maximumDepthMm;
    if (parsedOptions.data.autoRange) {
      minimum = 65535;
      maximum = 0;
      for (const value of depth)
        if (value !== NO_DEPTH && value !== 65535) {
          minimum = Math.min(minimum, value);
          maximum = Math.max(maximum, value);
        }
    }
    const span = Math.max(1, maximum - minimum);
    const rgba = new Uint8Array(depth.length * 4);
    depth.forEach((value, index) => {
      if (value === NO_DEPTH || value === 65535) return;
      const entry = Math.max(0, Math.min(255, Math.round(((value - minimum) / span) * 255)));
      rgba.set((palette as number[]).slice(entry * 4, entry * 4 + 4), index * 4);
    });
    return writeDepthRender(rgba, minimum, maximum, parsedOptions.data.autoRange);
  }

  private depthRgbaCommand(args: Record<string, unknown>) {
    const session = this.requireSession(text(args, "sessionId", "get_live_depth_rgba"));
    const streamId = u32(args, "streamId", "get_live_depth_rgba");
    const sequence = this.frameOfToken(session, streamId, text(args, "token", "get_live_depth_rgba"));
    if (streamId !== STREAM_DEPTH) {
      reject(commandError("LIVE_DEPTH_PAYLOAD_INVALID", "stream", "errors.streamFailed", "stream is not a depth stream"));
    }
    try {
      return this.renderDepth(sequence, args.options, args.palette);
    } catch (error) {
      reject(`invalid args \`options\` for command \`get_live_depth_rgba\`: ${(error as Error).message}`);
    }
  }

  private sampleDepth(args: Record<string, unknown>) {
    const session = this.requireSession(text(args, "sessionId", "sample_live_frame_set_depth"));
    const frameSetId = text(args, "frameSetId", "sample_live_frame_set_depth");
    const x = u32(args, "x", "sample_live_frame_set_depth");
    const y = u32(args, "y", "sample_live_frame_set_depth");
    const sequence = this.recentFrameSet(session, frameSetId);
    if (x >= FRAME_WIDTH || y >= FRAME_HEIGHT) {
      reject(
        commandError(
          "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE",
          "stream",
          "errors.streamFailed",
          `pixel (${x}, ${y}) is outside the ${FRAME_WIDTH}x${FRAME_HEIGHT} depth frame`,
        ),
      );
    }
    const millimeters = this.frames.depth(sequence)[y * FRAME_WIDTH + x];
    return { frameSetId, x, y, millimeters, valid: millimeters !== NO_DEPTH && millimeters !== 65535 };
  }

  private statistics(sessionId: string) {
    const session = this.requireSession(sessionId);
    const frames = this.sequence(session);
    const counter = (value: number) => String(value);
    return {
      sessionId,
      emittedFrameSets: counter(frames),
      rejectedMetadata: "0",
      rejectedRepeated: "0",
      rejectedDuplicate: "0",
      droppedOverflow: "0",
      droppedIncomplete: counter(Math.floor(frames / 100)),
      consumerReplaced: "0",
      streamReplaced: "0",
      streamFrames: counter(frames * 3),
      streamGateHeld: "0",
      streamGateOverwritten: "0",
      streamPairs: counter(frames),
      streamRepeated: "0",
      workerRounds: counter(frames),
      workerFrames: counter(frames * 3),
      workerError: null,
    };
  }

  private pointCloud(request: Record<string, unknown>): Uint8Array {
    const session = this.requireSession(String(request.sessionId ?? ""));
    const sequence = this.recentFrameSet(session, request.frameSetId);
    const decimation = Number(request.decimation);
    const minimum = Number(request.minimumDepthMm);
    const maximum = Number(request.maximumDepthMm);
    if (![1, 2, 4, 8].includes(decimation) || !(minimum <= maximum) || session.primaryStreamId !== STREAM_DEPTH) {
      reject(
        commandError(
          "POINT_CLOUD_PROCESS_FAILED",
          "pointCloud",
          "errors.pointCloudFailed",
          "point cloud needs a Depth16 primary, a decimation of 1, 2, 4 or 8 and an ordered depth range",
        ),
      );
    }
    const depth = this.frames.depth(sequence);
    const { fx, fy, cx, cy } = DEPTH_INTRINSICS;
    const positions: number[] = [];
    let valid = 0;
    for (let y = 0; y < FRAME_HEIGHT; y += decimation)
      for (let x = 0; x < FRAME_WIDTH; x += decimation) {
        const millimetres = depth[y * FRAME_WIDTH + x];
        if (millimetres === NO_DEPTH || millimetres < minimum || millimetres > maximum) {
          positions.push(0, 0, 0);
          continue;
        }
        const z = millimetres / 1000;
        positions.push(((x - cx) * z) / fx, ((y - cy) * z) / fy, z);
        valid++;
      }
    const pointCount = positions.length / 3;
    return writePointCloud(
      { frameSetId: this.frameSetId(sequence), pointCount, validPointCount: valid, decimation },
      positions,
    );
  }

  private pointCloudCommand(request: Record<string, unknown>) {
    return this.pointCloud(request);
  }

  private exportPointCloud(request: Record<string, unknown>) {
    const cloud = this.pointCloud(request);
    const path = String(request.path ?? "");
    if (!path.endsWith(".ply")) {
      reject(commandError("POINT_CLOUD_EXPORT_FAILED", "pointCloud", "errors.pointCloudExportFailed", `not a .ply path: ${path}`));
    }
    return {
      frameSetId: String(request.frameSetId),
      path,
      pointCount: new DataView(cloud.buffer).getUint32(20, true),
      unit: "metres",
      coordinateSystem: "camera: x right, y down, z forward",
    };
  }

  // ---- device control ----

  private requireDevice(serial: string): void {
    if (!this.serials.includes(serial)) {
      reject(commandError("CONTROL_UNAVAILABLE", "control", "errors.controlUnavailable", `device ${serial} is not connected`, { retryable: false }));
    }
  }

  private exposureOf(serial: string): ExposureSettings {
    this.requireDevice(serial);
    if (!this.exposure.has(serial)) {
      this.exposure.set(serial, { aeEnabled: true, aeSetpoint: 128, shutterUs: 8000, againX100: 100, dgainX100: 100, ispgainX100: 100, clamped: false });
    }
    return this.exposure.get(serial)!;
  }

  private applyExposure(request: Record<string, unknown>) {
    const serial = String(request.serial ?? "");
    this.exposureOf(serial);
    const settings = request.settings as ExposureSettings;
    const inRange = (value: unknown, low: number, high: number) =>
      Number.isInteger(value) && (value as number) >= low && (value as number) <= high;
    if (
      typeof settings?.aeEnabled !== "boolean" ||
      !inRange(settings.aeSetpoint, 0, 254) ||
      !inRange(settings.shutterUs, 30, 28000) ||
      !inRange(settings.againX100, 100, 198) ||
      !inRange(settings.dgainX100, 100, 800) ||
      !inRange(settings.ispgainX100, 100, 1600)
    ) {
      reject(commandError("CONTROL_INVALID_SETTINGS", "control", "errors.controlApplyFailed", "exposure settings are out of range", { retryable: false }));
    }
    const applied = { ...settings, clamped: false };
    this.exposure.set(serial, applied);
    return { ...applied };
  }

  private filtersOf(serial: string) {
    this.requireDevice(serial);
    if (!this.depthFilters.has(serial)) {
      this.depthFilters.set(serial, { confidenceThreshold: 0.5, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilterDeltaQ4: 64 });
    }
    return this.depthFilters.get(serial)!;
  }

  private applyFilters(request: Record<string, unknown>) {
    const serial = String(request.serial ?? "");
    this.filtersOf(serial);
    const settings = request.settings as Record<string, number>;
    const { confidenceThreshold: c, minimumDepthMm: lo, maximumDepthMm: hi, spatialFilterDeltaQ4: q } = settings ?? {};
    const depthOk = (value: number) => Number.isFinite(value) && value >= 0 && value <= 65535;
    if (!(c >= 0 && c <= 1) || !depthOk(lo) || !depthOk(hi) || !Number.isInteger(q) || q < 0 || q > 65535 || (lo !== 0 && hi !== 0 && lo > hi)) {
      reject(commandError("CONTROL_INVALID_SETTINGS", "control", "errors.controlApplyFailed", "depth filter settings are out of range", { retryable: false }));
    }
    const applied = { confidenceThreshold: c, minimumDepthMm: lo, maximumDepthMm: hi, spatialFilterDeltaQ4: q };
    this.depthFilters.set(serial, applied);
    return { ...applied };
  }

  private deviceInfo(serial: string) {
    if (!this.serials.includes(serial)) reject(`failed to read device info: device ${serial} is not connected`);
    return { firmwareVersion: "1.4.2", calibrationMtime: 1765584000 };
  }

  private upload(args: Record<string, unknown>, pathKey: string, send: ChannelSend) {
    const command = pathKey === "packagePath" ? "upload_firmware_usb" : "upload_calibration_usb";
    const serial = text(args, "serial", command);
    const path = text(args, pathKey, command);
    if (serial === "") reject("USB update requires a device serial number: connect a Lumiquart R7X2 first");
    if (!this.serials.includes(serial)) reject(`USB update failed: device ${serial} is not connected`);
    if (pathKey === "packagePath" && !path.endsWith(".tar.gz")) reject(`USB update failed: ${path} is not a .tar.gz package`);
    const totalBytes = 4 * 65536;
    for (let sentBytes = 65536; sentBytes <= totalBytes; sentBytes += 65536) send(args.onProgress, { sentBytes, totalBytes });
    return pathKey === "packagePath" ? "firmware accepted; the camera restarts" : "calibration accepted; the camera restarts";
  }

  // ---- recording, snapshots, accuracy ----

  private recordingJson(recording: Recording) {
    const session = this.session;
    const running = recording.stoppedAt === null;
    const until = recording.stoppedAt ?? this.now();
    const written = Math.max(0, Math.floor(((until - recording.startedAt) * FRAME_RATE) / 1000));
    return {
      sessionId: recording.sessionId,
      destination: recording.destination,
      partialPath: `${recording.destination}.part`,
      startedAtUnixMs: String(recording.startedAtUnixMs),
      active: running && session !== null,
      writtenFrameSets: String(written),
      droppedFrameSets: "0",
      error: null,
    };
  }

  private startRecording(request: Record<string, unknown>) {
    const session = this.requireSession(String(request.sessionId ?? ""));
    if (this.recording && this.recording.stoppedAt === null) {
      reject(commandError("RECORDING_ALREADY_ACTIVE", "record", "errors.recordingFailed", "a recording is already active"));
    }
    const destination =
      typeof request.destination === "string" ? request.destination : `/home/user/Downloads/lumiquart-${session.serial}-${session.id}.mcap`;
    this.recording = { sessionId: session.id, destination, startedAtUnixMs: Date.now(), startedAt: this.now(), stoppedAt: null };
    return this.recordingJson(this.recording);
  }

  private stopRecording(sessionId: string) {
    if (!this.recording || this.recording.sessionId !== sessionId) return null;
    this.recording.stoppedAt ??= this.now();
    const final = this.recordingJson(this.recording);
    this.recording = null;
    return final;
  }

  private recordingStatus(sessionId: string) {
    if (!this.recording) return null;
    if (this.recording.sessionId !== sessionId) {
      reject(commandError("RECORDING_SESSION_REPLACED", "record", "errors.recordingFailed", "recording belongs to a replaced live session"));
    }
    return this.recordingJson(this.recording);
  }

  private snapshot(request: Record<string, unknown>) {
    const session = this.requireSession(String(request.sessionId ?? ""));
    const frameSetId =
      request.frameSetId === null ? this.frameSetId(this.sequence(session)).toString() : String(request.frameSetId);
    this.recentFrameSet(session, frameSetId);
    const path = typeof request.destination === "string" ? request.destination : `/home/user/Downloads/lumiquart-snapshot-${frameSetId}`;
    const colour = session.primaryStreamId === STREAM_DEPTH ? ["depth.pgm", "depth.png", "depth_color.png"] : ["pseudo_color.jpg"];
    return { path, frameSetId, files: [...colour, "left_ir.jpg", "right_ir.jpg", "metadata.json"] };
  }

  private accuracyProbe(request: Record<string, unknown>) {
    const sessionId = String(request.sessionId ?? "");
    if (!this.session || this.session.id !== sessionId) {
      return { ok: false, error: this.session ? "live session was replaced" : "live session is not active" };
    }
    const width = Number(request.width);
    const height = Number(request.height);
    return {
      ok: true,
      result: {
        roi: { left: Number(request.left), top: Number(request.top), width, height },
        pixelCount: width * height,
        framesCaptured: 30,
        framesUsed: 30,
        durationS: 1,
        fps: 30,
        validRatio: 0.97,
        meanZMm: 1201.5,
        spatialStdMm: 1.8,
        planeDepthMm: 1201.2,
        zErrorMm: null,
        zErrorPct: null,
        rmsErrorMm: 1.1,
        rmsErrorFrameMm: 1.4,
        subpixelRmsPx: 0.07,
        subpixelRmsFramePx: 0.09,
        temporalNoiseMm: 0.9,
        temporalNoiseMedianMm: 0.8,
        temporalNoisePx: null,
        outlierRatio: 0.002,
        tiltDeg: 1.3,
        driftMm: 0.2,
        fillRatioSpread: 0.01,
        intrinsics: { fx: DEPTH_INTRINSICS.fx, fy: DEPTH_INTRINSICS.fy, cx: DEPTH_INTRINSICS.cx, cy: DEPTH_INTRINSICS.cy },
        baselineMm: null,
        reference: null,
        verdicts: { fill: "good", planarity: "good", framePlanarity: "fair", zError: null, noise: "good", subpixel: "good" },
        summary: "fill 97.0%, plane RMS 1.10 mm, temporal noise 0.90 mm; no reference distance, so no z error",
        savedTo: "/home/user/Downloads/accuracy-1765584000.json",
      },
    };
  }

  private accuracyProgress(sessionId: string) {
    if (!this.session) return { ok: false, error: "live session is not active" };
    if (this.session.id !== sessionId) return { ok: false, error: "live session was replaced" };
    return { ok: true, result: { running: false, framesUsed: 0, framesRequested: 0 } };
  }

  // ---- kvzframe scheme ----

  /** Answers one GET of the frame scheme; `pathAndQuery` is what follows the scheme's host. */
  frameRequest(pathAndQuery: string): FrameResponse {
    const url = new URL(pathAndQuery.replace(/^\/*/, "/"), "http://frames.invalid");
    const segments = url.pathname.split("/").slice(1);
    if (segments.length !== 2 || segments[0] === "") return textAnswer(404, "bad path");
    let sessionId: string;
    try {
      sessionId = decodeURIComponent(segments[0]);
    } catch {
      return textAnswer(404, "bad path");
    }
    try {
      if (segments[1] === "pointcloud") {
        const query = url.searchParams;
        const cloud = this.pointCloud({
          sessionId,
          frameSetId: query.get("frame"),
          decimation: Number(query.get("decimation")),
          minimumDepthMm: Number(query.get("minimum")),
          maximumDepthMm: Number(query.get("maximum")),
        });
        return frameAnswer(200, "application/octet-stream", cloud);
      }
      if (!/^[0-9]+$/.test(segments[1])) return textAnswer(404, "bad stream");
      const streamId = Number(segments[1]);
      const session = this.requireSession(sessionId);
      if (!this.streamIds(session).includes(streamId)) return textAnswer(404, "bad stream");
      const sequence = this.frameOfToken(session, streamId, url.searchParams.get("t") ?? "");
      if (url.searchParams.has("options") || url.searchParams.has("palette")) {
        let options: unknown;
        let palette: unknown;
        try {
          options = JSON.parse(url.searchParams.get("options") ?? "");
          palette = JSON.parse(url.searchParams.get("palette") ?? "");
          return frameAnswer(200, "application/octet-stream", this.renderDepth(sequence, options, palette));
        } catch {
          return textAnswer(400, "invalid render options");
        }
      }
      if (streamId === STREAM_DEPTH) return textAnswer(400, "invalid render options");
      return frameAnswer(200, "image/jpeg", this.memberBytes(streamId, sequence));
    } catch (error) {
      if (error instanceof MockRejection) return frameAnswer(410, "application/json", json(error.value));
      throw error;
    }
  }
}
