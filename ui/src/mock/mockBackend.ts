// A stand-in for the desktop backend: it answers every command the page may
// call, and the kvzframe scheme, from a simulated camera, with the reply
// shapes and error records of the real one. Unit tests call it in-process;
// browser tests reach the same object through the mock HTTP server.
import type { DiagnosticEntry } from "../api/schemas";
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
import { record, text, u32 } from "./commandArgs";
import { accuracyResult } from "./mockAccuracy";
import { deviceControl, type ChannelSend } from "./mockDeviceControl";
import { pointCloudPayload, renderDepthPayload } from "./mockRenders";
import { NO_DEPTH } from "./syntheticScene";
import { stationCommands } from "./mockStation";

export type { ChannelSend };

const deviceCommands = ({ knobs: _knobs, ...commands }: ReturnType<typeof deviceControl>) => commands;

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
  /** The sequence of the frame last described per stream: each is described once. */
  describedSequence: Map<number, number>;
}

interface Recording {
  sessionId: string;
  destination: string;
  startedAtUnixMs: number;
  startedAt: number;
  stoppedAt: number | null;
  error: string | null;
}

interface RunningProbe {
  sessionId: string;
  polls: number;
  finish(): void;
}

const PROBE_FRAMES = 30;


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
  private probePolls = 0;
  private probe: RunningProbe | null = null;
  private readonly failures = new Map<string, unknown>();
  /** Calls in arrival order, for tests that check what the page sent. */
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly station = stationCommands();
  private readonly device = deviceControl((serial) => this.serials.includes(serial));
  /** How the simulated camera behaves across a USB update: upload pace and restart length. */
  readonly updateKnobs = this.device.knobs;

  constructor(options: MockBackendOptions = {}) {
    this.now = options.now ?? (() => performance.now());
    this.serials = [...(options.serials ?? [DEFAULT_SERIAL])];
  }

  // ---- knobs for tests ----

  /** Makes the next call of `command` reject with `rejection`. */
  failNext(command: string, rejection: unknown): void {
    this.failures.set(command, rejection);
  }

  /**
   * Makes every later accuracy probe run over `polls` progress polls (its used
   * frames growing to the requested count) and answer on the poll after them;
   * 0 answers at once.
   */
  runAccuracyProbeOver(polls: number): void {
    this.probePolls = polls;
  }

  /** Ends the running recording as the backend does on a write failure: not active, with `error`. */
  failRecording(error: string): void {
    if (!this.recording || this.recording.stoppedAt !== null) return;
    this.recording.stoppedAt = this.now();
    this.recording.error = error;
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
    get_live_point_cloud: (args) => this.pointCloud(record(args, "request", "get_live_point_cloud")),
    export_live_point_cloud: (args) => this.exportPointCloud(record(args, "request", "export_live_point_cloud")),
    start_recording: (args) => this.startRecording(record(args, "request", "start_recording")),
    stop_recording: (args) => this.stopRecording(text(args, "sessionId", "stop_recording")),
    get_recording_status: (args) => this.recordingStatus(text(args, "sessionId", "get_recording_status")),
    snapshot_live_frame_set: (args) => this.snapshot(record(args, "request", "snapshot_live_frame_set")),
    run_accuracy_probe: (args) => this.accuracyProbe(record(args, "request", "run_accuracy_probe")),
    accuracy_probe_progress: (args) => this.accuracyProgress(text(args, "sessionId", "accuracy_probe_progress")),
    ...deviceCommands(this.device),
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
    this.session = { id, serial, primaryStreamId: primary, startedAt: this.now(), describedSequence: new Map() };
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
    const active = Array.isArray(args.activeStreamIds) ? (args.activeStreamIds as number[]) : wanted;
    // As the backend does: an inactive stream forgets what it was shown, and
    // an active one is described again only when it has a newer frame.
    for (const streamId of session.describedSequence.keys()) if (!active.includes(streamId)) session.describedSequence.delete(streamId);
    const described = wanted.filter(
      (streamId) => this.streamIds(session).includes(streamId) && active.includes(streamId) && session.describedSequence.get(streamId) !== sequence,
    );
    for (const streamId of described) session.describedSequence.set(streamId, sequence);
    const frames = described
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
    return renderDepthPayload(this.frames.depth(sequence), options, palette);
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
    return pointCloudPayload(depth, DEPTH_INTRINSICS, this.frameSetId(sequence), decimation, minimum, maximum);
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
      error: recording.error,
    };
  }

  private startRecording(request: Record<string, unknown>) {
    const session = this.requireSession(String(request.sessionId ?? ""));
    if (this.recording && this.recording.stoppedAt === null) {
      reject(commandError("RECORDING_ALREADY_ACTIVE", "record", "errors.recordingFailed", "a recording is already active"));
    }
    const destination =
      typeof request.destination === "string" ? request.destination : `/home/user/Downloads/lumiquart-${session.serial}-${session.id}.mcap`;
    this.recording = { sessionId: session.id, destination, startedAtUnixMs: Date.now(), startedAt: this.now(), stoppedAt: null, error: null };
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
    const answer = { ok: true, result: accuracyResult(request) };
    if (this.probePolls === 0) return answer;
    return new Promise((resolve) => {
      this.probe = { sessionId, polls: 0, finish: () => resolve(answer) };
    });
  }

  private accuracyProgress(sessionId: string) {
    if (!this.session) return { ok: false, error: "live session is not active" };
    if (this.session.id !== sessionId) return { ok: false, error: "live session was replaced" };
    const probe = this.probe;
    if (!probe || probe.sessionId !== sessionId) return { ok: true, result: { running: false, framesUsed: 0, framesRequested: 0 } };
    probe.polls += 1;
    if (probe.polls > this.probePolls) {
      this.probe = null;
      probe.finish();
      return { ok: true, result: { running: false, framesUsed: PROBE_FRAMES, framesRequested: PROBE_FRAMES } };
    }
    const used = Math.round((PROBE_FRAMES * probe.polls) / this.probePolls);
    return { ok: true, result: { running: true, framesUsed: used, framesRequested: PROBE_FRAMES } };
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
