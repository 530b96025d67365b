// The page's one way to the backend. Each method names a command (or the frame
// scheme, or a native dialog), builds its argument object, checks the reply and
// reports every failure as a DesktopBoundaryError. Outside the desktop runtime
// each method answers a fixture value or refuses before calling anything, so
// every view renders in a plain browser.
import { z } from "./zod";
import { isDesktopRuntime, requireBridge } from "./bridge";
import { DEFAULT_ERROR_SPEC, DesktopBoundaryError, toBoundaryError, type ErrorSpec } from "./boundary";
import { toBytes } from "./bytes";
import { SPECS } from "./errorSpecs";
import { fixtureBootstrap } from "./fixture";
import { liveRoad } from "./liveRoad";
import { depthRenderUrl, pointCloudUrl, type PointCloudRequest } from "./frameUrls";
import { ignoreReply, invokeChecked, invokeOutcome, invokePlain } from "./invoke";
import { decodeDepthRender, decodePointCloud, type DepthRender, type PointCloudFrame } from "./payloads";
import {
  AccuracyProgressSchema,
  AccuracyResultSchema,
  ArmProbeResultSchema,
  BootstrapInfoSchema,
  CalibrationSummarySchema,
  CaptureTransportCapabilitiesSchema,
  ChessboardReplySchema,
  DepthSampleSchema,
  DeviceDepthFilterSettingsSchema,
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
  type DepthRenderOptions,
  type DeviceDepthFilterSettings,
  type ExposureSettings,
  type UploadProgress,
} from "./schemas";

export interface StartLiveSessionRequest {
  serial: string;
  primaryStreamId: number;
  primaryProfileIndex: number;
  leftProfileIndex: number;
  rightProfileIndex: number;
}

export interface PointCloudExportRequest extends PointCloudRequest {
  path: string;
}

export interface AccuracyProbeRequest {
  sessionId: string;
  left: number;
  top: number;
  width: number;
  height: number;
  currentDistanceMm?: number;
  baselineMm?: number;
}

const SerialPortOutcome = commandOutcome(SerialPortListingSchema);
const AnyOutcome = commandOutcome(z.unknown());
const CalibrationSummaryOutcome = commandOutcome(CalibrationSummarySchema);
const AccuracyResultOutcome = commandOutcome(AccuracyResultSchema);
const AccuracyProgressOutcome = commandOutcome(AccuracyProgressSchema);
const ArmProbeOutcome = commandOutcome(ArmProbeResultSchema);

/** Refuses a call that needs the desktop runtime, before anything is invoked. */
function gate(message: string, spec: ErrorSpec = DEFAULT_ERROR_SPEC): never {
  throw toBoundaryError(new Error(message), spec);
}

const outsideDesktop = () => !isDesktopRuntime();

/** How often a PLY export is tried again after its frame set was replaced. */
const EXPORT_RETRIES = 3;

/**
 * A scheme answer's body. A refused request carries the backend's CommandError
 * JSON, thrown as the command road would reject; any other body is thrown as
 * its text, so the caller's conversion treats both roads alike. `into`, when
 * given, is a buffer the caller has done with: a body of exactly its size is
 * read into it and the answer is a view of it, any other size a fresh buffer.
 */
export async function fetchSchemePayload(url: string, into?: ArrayBuffer): Promise<Uint8Array> {
  const response = await fetch(url);
  if (response.ok) return readBody(response, into);
  const body = await response.text();
  let refusal: unknown;
  try {
    refusal = JSON.parse(body);
  } catch {
    throw body;
  }
  throw refusal;
}

/**
 * WebKitGTK hands a scheme body over in pieces of a few KiB. Copied one by one
 * into a buffer whose pages an earlier render already wrote, they cost less
 * than the engine's gathering of them into a fresh buffer for arrayBuffer().
 */
async function readBody(response: Response, into?: ArrayBuffer): Promise<Uint8Array> {
  if (!into || into.byteLength === 0 || !response.body) return new Uint8Array(await response.arrayBuffer());
  const reader = response.body.getReader();
  let target = new Uint8Array(into);
  let length = 0;
  for (let piece = await reader.read(); !piece.done; piece = await reader.read()) {
    const bytes = piece.value;
    if (length + bytes.byteLength > target.byteLength) {
      const grown = new Uint8Array(Math.max(2 * target.byteLength, length + bytes.byteLength));
      grown.set(target.subarray(0, length));
      target = grown;
    }
    target.set(bytes, length);
    length += bytes.byteLength;
  }
  return length === into.byteLength ? target : target.slice(0, length);
}

async function dialogCall<T>(call: () => Promise<T>, spec: ErrorSpec): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw toBoundaryError(error, spec);
  }
}

async function bytesCall(command: string, args: Record<string, unknown>, spec: ErrorSpec): Promise<Uint8Array> {
  try {
    return toBytes(await invokePlain(command, args));
  } catch (error) {
    throw toBoundaryError(error, spec);
  }
}

export const desktopApi = {
  async listStationSerialPorts() {
    if (outsideDesktop()) {
      return { ok: true as const, result: { configPath: "", currentPort: "", ports: [], note: null } };
    }
    return invokeOutcome("list_station_serial_ports", SerialPortOutcome);
  },

  async setStationSerialPort(port: string) {
    if (outsideDesktop()) return { ok: false as const, error: "Serial port selection requires the desktop runtime" };
    return invokeOutcome("set_station_serial_port", SerialPortOutcome, { port });
  },

  async loadStationConfig(path: string) {
    if (outsideDesktop()) return { ok: false as const, error: "Loading a station config requires the desktop runtime" };
    return invokeOutcome("load_station_config", AnyOutcome, { path });
  },

  async getLiveDepthRgba(
    sessionId: string,
    streamId: number,
    token: string,
    options: DepthRenderOptions,
    palette: ArrayLike<number>,
    into?: ArrayBuffer,
  ): Promise<DepthRender> {
    try {
      const road = await liveRoad(sessionId);
      const url = road === "scheme" ? depthRenderUrl(sessionId, streamId, token, options, palette) : null;
      const payload = url
        ? await fetchSchemePayload(url, into)
        : toBytes(await invokePlain("get_live_depth_rgba", { sessionId, streamId, token, options, palette: Array.from(palette) }, into));
      return decodeDepthRender(payload);
    } catch (error) {
      throw toBoundaryError(error);
    }
  },

  async stationCalibrationSummary() {
    return invokeChecked("station_calibration_summary", CalibrationSummaryOutcome, SPECS.stationCalibrationSummary);
  },

  async runAccuracyProbe(request: AccuracyProbeRequest) {
    return invokeChecked("run_accuracy_probe", AccuracyResultOutcome, SPECS.runAccuracyProbe, {
      request: { ...request },
    });
  },

  async accuracyProbeProgress(sessionId: string) {
    return invokeChecked("accuracy_probe_progress", AccuracyProgressOutcome, SPECS.accuracyProbeProgress, { sessionId });
  },

  async probeStationArm() {
    return invokeChecked("probe_station_arm", ArmProbeOutcome, SPECS.probeStationArm);
  },

  async detectStationChessboard(pattern = "8x6") {
    return invokeChecked("detect_station_chessboard", ChessboardReplySchema, SPECS.detectStationChessboard, {
      pattern,
    });
  },

  async chooseStationConfig(defaultPath?: string): Promise<string | null> {
    if (outsideDesktop()) return null;
    const chosen = await dialogCall(
      () =>
        requireBridge().dialog.open({
          multiple: false,
          ...(defaultPath === undefined ? {} : { defaultPath }),
          filters: [{ name: "Station config", extensions: ["toml"] }],
        }),
      SPECS.chooseStationConfig,
    );
    return typeof chosen === "string" ? chosen : null;
  },

  /** The package a USB update sends: any single file, since the backend checks its kind. */
  async chooseUsbPackage(title: string): Promise<string | null> {
    if (outsideDesktop()) return null;
    const chosen = await dialogCall(
      () => requireBridge().dialog.open({ multiple: false, directory: false, title }),
      SPECS.chooseUsbPackage,
    );
    return typeof chosen === "string" ? chosen : null;
  },

  async getPelvaronBootstrap() {
    if (outsideDesktop()) return fixtureBootstrap();
    return invokeChecked("get_pelvaron_bootstrap", BootstrapInfoSchema, SPECS.getPelvaronBootstrap);
  },

  async setCaptureTransport(transport: string): Promise<void> {
    if (outsideDesktop()) return;
    await invokePlain("set_capture_transport", { transport });
  },

  async captureTransportCapabilities() {
    if (outsideDesktop()) return { uvc: true, ncm: false };
    return invokeChecked(
      "capture_transport_capabilities",
      CaptureTransportCapabilitiesSchema,
      SPECS.captureTransportCapabilities,
    );
  },

  async refreshDevices() {
    if (outsideDesktop()) return fixtureBootstrap().devices;
    return invokeChecked("refresh_devices", z.array(DeviceRecordSchema), SPECS.refreshDevices);
  },

  async getDeviceChangeEpoch(): Promise<string> {
    if (outsideDesktop()) return "0";
    return invokeChecked("get_device_change_epoch", decimal, SPECS.getDeviceChangeEpoch);
  },

  async getDiagnostics() {
    if (outsideDesktop()) return [];
    return invokeChecked("get_diagnostics", z.array(DiagnosticEntrySchema), SPECS.getDiagnostics);
  },

  async clearDiagnostics(): Promise<void> {
    if (outsideDesktop()) return;
    await invokeChecked("clear_diagnostics", ignoreReply, SPECS.clearDiagnostics);
  },

  /** The warning of a bundle saved that may not be on disk yet; nothing when there is none or no path was chosen. */
  async chooseDiagnosticsExport(): Promise<string | undefined> {
    if (outsideDesktop()) return undefined;
    const path = await dialogCall(
      () =>
        requireBridge().dialog.save({
          defaultPath: "lumiquart-r7x2-support-bundle.json",
          filters: [{ name: "JSON support bundle", extensions: ["json"] }],
        }),
      SPECS.diagnosticsExportDialog,
    );
    if (typeof path !== "string") return undefined;
    const answer = await invokeChecked("export_diagnostics", DiagnosticsExportResultSchema, SPECS.diagnosticsExport, { request: { path } });
    return answer?.warning;
  },

  async getDeviceExposure(serial: string) {
    if (outsideDesktop()) gate("Device exposure reads require the desktop runtime", SPECS.controlUnavailable);
    return invokeChecked("read_device_exposure", ExposureSettingsSchema, SPECS.controlRead, { serial });
  },

  async applyDeviceExposure(serial: string, settings: ExposureSettings) {
    if (outsideDesktop()) gate("Device exposure writes require the desktop runtime", SPECS.controlUnavailable);
    return invokeChecked("apply_device_exposure", ExposureSettingsSchema, SPECS.controlApply, {
      request: { serial, settings },
    });
  },

  async getDeviceDepthFilters(serial: string) {
    if (outsideDesktop()) gate("Device filter reads require the desktop runtime", SPECS.controlUnavailable);
    return invokeChecked("get_device_depth_filters", DeviceDepthFilterSettingsSchema, SPECS.controlRead, { serial });
  },

  async startLiveSession(request: StartLiveSessionRequest): Promise<string> {
    if (outsideDesktop()) gate("Live sessions require the desktop runtime", SPECS.liveSessionUnavailable);
    return invokeChecked("start_live_session", decimal, SPECS.startLiveSession, { request });
  },

  async pollLiveFrameSet(sessionId: string, afterFrameSetId?: string) {
    if (outsideDesktop()) return null;
    return invokeChecked("poll_live_frame_set", LiveFrameSetSchema.nullable(), SPECS.pollLiveFrameSet, {
      sessionId,
      afterFrameSetId,
    });
  },

  async getLiveFrameSetMemberBytes(sessionId: string, frameSetId: string, streamId: number): Promise<Uint8Array> {
    if (outsideDesktop()) gate("Live preview requires the desktop runtime");
    return bytesCall(
      "get_live_frame_set_member_bytes",
      { sessionId, frameSetId, streamId },
      SPECS.getLiveFrameSetMemberBytes,
    );
  },

  async pollLiveStreamFrames(sessionId: string, streamIds: number[], activeStreamIds: number[]) {
    if (outsideDesktop()) return null;
    return invokeChecked("poll_live_stream_frames", StreamFramesReplySchema.nullable(), SPECS.pollLiveStreamFrames, {
      sessionId,
      streamIds,
      activeStreamIds,
    });
  },

  async getLiveStreamFrameBytes(sessionId: string, streamId: number, token: string): Promise<Uint8Array> {
    if (outsideDesktop()) gate("Live preview requires the desktop runtime");
    return bytesCall("get_live_stream_frame_bytes", { sessionId, streamId, token }, SPECS.getLiveStreamFrameBytes);
  },

  async getLiveSessionStatistics(sessionId: string) {
    if (outsideDesktop()) gate("Live session requires the desktop runtime");
    return invokeChecked("get_live_session_statistics", LiveSessionStatisticsSchema, SPECS.getLiveSessionStatistics, {
      sessionId,
    });
  },

  async sampleLiveFrameSetDepth(sessionId: string, frameSetId: string, x: number, y: number) {
    if (outsideDesktop()) gate("Depth sampling requires the desktop runtime");
    return invokeChecked("sample_live_frame_set_depth", DepthSampleSchema, SPECS.sampleLiveFrameSetDepth, {
      sessionId,
      frameSetId,
      x,
      y,
    });
  },

  /** `into`: an earlier reply's buffer the caller has done with, which a reply of its size is written into. */
  async getLivePointCloud(request: PointCloudRequest, into?: ArrayBuffer): Promise<PointCloudFrame> {
    if (outsideDesktop()) gate("Point cloud requires the desktop runtime", SPECS.pointCloudUnavailable);
    try {
      const road = await liveRoad(request.sessionId);
      const url = road === "scheme" ? pointCloudUrl(request) : null;
      const payload = url ? await fetchSchemePayload(url) : toBytes(await invokePlain("get_live_point_cloud", { request }, into));
      return decodePointCloud(payload);
    } catch (error) {
      throw toBoundaryError(error, SPECS.pointCloudProcess);
    }
  },

  async exportLivePointCloud(request: PointCloudExportRequest) {
    if (outsideDesktop()) gate("PLY export requires the desktop runtime", SPECS.pointCloudUnavailable);
    return invokeChecked("export_live_point_cloud", PointCloudExportResultSchema, SPECS.pointCloudExport, {
      request,
    });
  },

  /**
   * The save dialog first, named after the cloud on screen; then the export.
   * The backend converts only its newest frame set, and the dialog takes
   * seconds, so the export names the newest frame set known at that moment
   * (`newestFrameSetId`) and, when that was replaced meanwhile, tries again
   * with the then newest id up to three times. A replacement that remains is
   * a failure like any other; the reply tells which frame set was saved.
   */
  async choosePointCloudExport(request: PointCloudRequest, newestFrameSetId: () => string | null = () => null) {
    if (outsideDesktop()) gate("PLY export requires the desktop runtime", SPECS.pointCloudUnavailable);
    const path = await dialogCall(
      () =>
        requireBridge().dialog.save({
          defaultPath: `lumiquart-frame-set-${request.frameSetId}.ply`,
          filters: [{ name: "PLY point cloud", extensions: ["ply"] }],
        }),
      SPECS.pointCloudExportDialog,
    );
    if (typeof path !== "string") return null;
    for (let retries = 0; ; retries++) {
      try {
        return await desktopApi.exportLivePointCloud({ ...request, frameSetId: newestFrameSetId() ?? request.frameSetId, path });
      } catch (error) {
        const replaced = error instanceof DesktopBoundaryError && error.detail.code === "LIVE_FRAME_SET_REPLACED";
        if (!replaced || retries === EXPORT_RETRIES) throw error;
      }
    }
  },

  async stopLiveSession(sessionId: string): Promise<void> {
    if (outsideDesktop()) return;
    await invokeChecked("stop_live_session", ignoreReply, SPECS.stopLiveSession, { sessionId });
  },

  async applyDeviceDepthFilters(serial: string, settings: DeviceDepthFilterSettings) {
    if (outsideDesktop()) gate("Device filter writes require the desktop runtime", SPECS.controlUnavailable);
    return invokeChecked("apply_device_depth_filters", DeviceDepthFilterSettingsSchema, SPECS.controlApply, {
      request: { serial, settings },
    });
  },

  async snapshotLiveFrameSet(sessionId: string, frameSetId: string | null, destination: string | null) {
    if (outsideDesktop()) gate("Snapshots require the desktop runtime");
    return invokeChecked("snapshot_live_frame_set", SnapshotResultSchema, SPECS.snapshot, {
      request: { sessionId, frameSetId, destination },
    });
  },

  async startRecording(sessionId: string, serial: string, destination: string | null) {
    if (outsideDesktop()) gate("Recording requires the desktop runtime");
    return invokeChecked("start_recording", RecordingStatusSchema, SPECS.startRecording, {
      request: { sessionId, serial, destination },
    });
  },

  async getRecordingStatus(sessionId: string) {
    if (outsideDesktop()) return null;
    return invokeChecked("get_recording_status", RecordingStatusSchema.nullable(), SPECS.getRecordingStatus, {
      sessionId,
    });
  },

  async stopRecording(sessionId: string) {
    if (outsideDesktop()) return null;
    return invokeChecked("stop_recording", RecordingStatusSchema.nullable(), SPECS.stopRecording, { sessionId });
  },

  async chooseSnapshot(sessionId: string) {
    if (outsideDesktop()) return null;
    return desktopApi.snapshotLiveFrameSet(sessionId, null, null);
  },

  async chooseRecording(sessionId: string, serial: string) {
    if (outsideDesktop()) return null;
    return desktopApi.startRecording(sessionId, serial, null);
  },
};

export type DesktopApi = typeof desktopApi;

/** A bridge channel whose messages reach the callback only when they are upload progress. */
export function makeProgressChannel(callback: (progress: UploadProgress) => void) {
  return requireBridge().channel((message) => {
    const parsed = UploadProgressSchema.safeParse(message);
    if (parsed.success) callback(parsed.data);
  });
}

export function uploadFirmwareUsb(serial: string, packagePath: string, onProgress: (p: UploadProgress) => void) {
  return invokePlain("upload_firmware_usb", { serial, packagePath, onProgress: makeProgressChannel(onProgress) });
}

export function uploadCalibrationUsb(
  serial: string,
  calibrationPackage: string,
  onProgress: (p: UploadProgress) => void,
) {
  return invokePlain("upload_calibration_usb", {
    serial,
    calibrationPackage,
    onProgress: makeProgressChannel(onProgress),
  });
}

/** The device-information panel's query; its rejection is the backend's text. */
export function queryDeviceInfo(serial: string) {
  return invokePlain("query_device_info", { serial }) as Promise<{
    firmwareVersion: string | null;
    calibrationMtime: number | null;
  }>;
}
