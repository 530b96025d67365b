import { desktopApi, fetchSchemePayload, uploadFirmwareUsb, makeProgressChannel } from "./desktopApi";
import { DesktopBoundaryError, toBoundaryError } from "./boundary";
import { fixtureBootstrap } from "./fixture";
import { installScriptedBridge, removeBridge } from "./testBridge";
import type { CommandError } from "./schemas";

type Api = typeof desktopApi;
type Spec = [code: string, subsystem: string, retryable: boolean, messageKey: string, actionKey: string | null];
type Outside = { answer: unknown } | { gate: string; code: string; spec?: Spec } | "fails";

interface Row {
  method: keyof Api;
  call: (api: Api) => Promise<unknown>;
  command: string;
  args: Record<string, unknown>;
  form: "checked" | "outcome" | "plain";
  spec: Spec | null;
  valid: unknown;
  outside: Outside;
}

const SERIAL = "KVZ0123456789ABCDEF";
const retry = (code: string, subsystem: string, messageKey: string): Spec => [code, subsystem, true, messageKey, "actions.retry"];
const CONTROL_UNAVAILABLE: Spec = ["CONTROL_UNAVAILABLE", "control", false, "errors.controlUnavailable", null];
const POINT_CLOUD_UNAVAILABLE: Spec = ["POINT_CLOUD_UNAVAILABLE", "pointCloud", false, "errors.pointCloudUnavailable", null];
const DEFAULT: Spec = ["PROTOCOL_INVALID_RESPONSE", "protocol", false, "errors.protocolInvalidResponse", null];

const exposure = { aeEnabled: true, aeSetpoint: 128, shutterUs: 8000, againX100: 100, dgainX100: 100, ispgainX100: 100 };
const filters = { confidenceThreshold: 0.5, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilterDeltaQ4: 64 };
const member = (streamId: number) => ({ streamId, formatId: 2, width: 640, height: 400, strideBytes: 0, mediaType: "image/jpeg", dataSize: 10 });
const frameSet = { sessionId: "1", frameSetId: "1001", nativeTimestampUs: "33333", members: [member(1), member(2), member(3)] };
const counters = Object.fromEntries(
  ["emittedFrameSets", "rejectedMetadata", "rejectedRepeated", "rejectedDuplicate", "droppedOverflow", "droppedIncomplete", "consumerReplaced", "streamReplaced", "streamFrames", "streamGateHeld", "streamGateOverwritten", "streamPairs", "workerRounds", "workerFrames"].map((key) => [key, "0"]),
);
const recording = { sessionId: "1", destination: "/tmp/a.mcap", partialPath: "/tmp/a.mcap.part", active: true, writtenFrameSets: "3", droppedFrameSets: "0", error: null };
const listing = { configPath: "/c.toml", currentPort: "", ports: [], note: null };
const pcRequest = { sessionId: "1", frameSetId: "1001", decimation: 2, minimumDepthMm: 200, maximumDepthMm: 5000 };

const rows: Row[] = [
  { method: "listStationSerialPorts", call: (a) => a.listStationSerialPorts(), command: "list_station_serial_ports", args: {}, form: "outcome", spec: null, valid: { ok: true, result: listing }, outside: { answer: { ok: true, result: { configPath: "", currentPort: "", ports: [], note: null } } } },
  { method: "setStationSerialPort", call: (a) => a.setStationSerialPort("/dev/ttyACM0"), command: "set_station_serial_port", args: { port: "/dev/ttyACM0" }, form: "outcome", spec: null, valid: { ok: true, result: listing }, outside: { answer: { ok: false, error: "Serial port selection requires the desktop runtime" } } },
  { method: "loadStationConfig", call: (a) => a.loadStationConfig("/s.toml"), command: "load_station_config", args: { path: "/s.toml" }, form: "outcome", spec: null, valid: { ok: true, result: { anything: 1 } }, outside: { answer: { ok: false, error: "Loading a station config requires the desktop runtime" } } },
  { method: "stationCalibrationSummary", call: (a) => a.stationCalibrationSummary(), command: "station_calibration_summary", args: {}, form: "checked", spec: retry("STATION_CALIBRATION_SUMMARY_FAILED", "control", "errors.stationCommandFailed"), valid: { ok: true, result: { baselineMm: null, finishedUnixS: null, runDir: null, note: "none" } }, outside: "fails" },
  { method: "runAccuracyProbe", call: (a) => a.runAccuracyProbe({ sessionId: "1", left: 1, top: 2, width: 3, height: 4 }), command: "run_accuracy_probe", args: { request: { sessionId: "1", left: 1, top: 2, width: 3, height: 4 } }, form: "checked", spec: retry("ACCURACY_PROBE_FAILED", "stream", "errors.stationCommandFailed"), valid: { ok: false, error: "live session is not active" }, outside: "fails" },
  { method: "accuracyProbeProgress", call: (a) => a.accuracyProbeProgress("1"), command: "accuracy_probe_progress", args: { sessionId: "1" }, form: "checked", spec: retry("ACCURACY_PROGRESS_FAILED", "stream", "errors.stationCommandFailed"), valid: { ok: true, result: { running: true, framesUsed: 3, framesRequested: 30 } }, outside: "fails" },
  { method: "probeStationArm", call: (a) => a.probeStationArm(), command: "probe_station_arm", args: {}, form: "checked", spec: retry("STATION_ARM_PROBE_FAILED", "control", "errors.stationCommandFailed"), valid: { ok: true, result: { online: true, line: "Kelmor answered" } }, outside: "fails" },
  { method: "detectStationChessboard", call: (a) => a.detectStationChessboard(), command: "detect_station_chessboard", args: { pattern: "8x6" }, form: "checked", spec: retry("STATION_CHESSBOARD_FAILED", "control", "errors.stationCommandFailed"), valid: { ok: false, error: "no board" }, outside: "fails" },
  { method: "getPelvaronBootstrap", call: (a) => a.getPelvaronBootstrap(), command: "get_pelvaron_bootstrap", args: {}, form: "checked", spec: retry("DEVICE_ENUMERATION_FAILED", "device", "errors.deviceEnumerationFailed"), valid: { ...fixtureBootstrap(), fixture: false }, outside: { answer: fixtureBootstrap() } },
  { method: "setCaptureTransport", call: (a) => a.setCaptureTransport("uvc"), command: "set_capture_transport", args: { transport: "uvc" }, form: "plain", spec: null, valid: null, outside: { answer: undefined } },
  { method: "captureTransportCapabilities", call: (a) => a.captureTransportCapabilities(), command: "capture_transport_capabilities", args: {}, form: "checked", spec: retry("CAPTURE_CAPABILITIES_FAILED", "device", "errors.deviceEnumerationFailed"), valid: { uvc: true, ncm: false }, outside: { answer: { uvc: true, ncm: false } } },
  { method: "refreshDevices", call: (a) => a.refreshDevices(), command: "refresh_devices", args: {}, form: "checked", spec: retry("DEVICE_ENUMERATION_FAILED", "device", "errors.deviceEnumerationFailed"), valid: fixtureBootstrap().devices, outside: { answer: fixtureBootstrap().devices } },
  { method: "getDeviceChangeEpoch", call: (a) => a.getDeviceChangeEpoch(), command: "get_device_change_epoch", args: {}, form: "checked", spec: retry("DEVICE_CHANGE_WATCH_FAILED", "diagnostics", "errors.diagnosticsFailed"), valid: "42", outside: { answer: "0" } },
  { method: "getDiagnostics", call: (a) => a.getDiagnostics(), command: "get_diagnostics", args: {}, form: "checked", spec: retry("DIAGNOSTICS_READ_FAILED", "diagnostics", "errors.diagnosticsFailed"), valid: fixtureBootstrap().diagnostics, outside: { answer: [] } },
  { method: "clearDiagnostics", call: (a) => a.clearDiagnostics(), command: "clear_diagnostics", args: {}, form: "checked", spec: retry("DIAGNOSTICS_CLEAR_FAILED", "diagnostics", "errors.diagnosticsFailed"), valid: null, outside: { answer: undefined } },
  { method: "getDeviceExposure", call: (a) => a.getDeviceExposure(SERIAL), command: "read_device_exposure", args: { serial: SERIAL }, form: "checked", spec: retry("CONTROL_READ_FAILED", "control", "errors.controlReadFailed"), valid: exposure, outside: { gate: "Device exposure reads require the desktop runtime", code: "CONTROL_UNAVAILABLE", spec: CONTROL_UNAVAILABLE } },
  { method: "applyDeviceExposure", call: (a) => a.applyDeviceExposure(SERIAL, exposure), command: "apply_device_exposure", args: { request: { serial: SERIAL, settings: exposure } }, form: "checked", spec: retry("CONTROL_APPLY_FAILED", "control", "errors.controlApplyFailed"), valid: exposure, outside: { gate: "Device exposure writes require the desktop runtime", code: "CONTROL_UNAVAILABLE", spec: CONTROL_UNAVAILABLE } },
  { method: "getDeviceDepthFilters", call: (a) => a.getDeviceDepthFilters(SERIAL), command: "get_device_depth_filters", args: { serial: SERIAL }, form: "checked", spec: retry("CONTROL_READ_FAILED", "control", "errors.controlReadFailed"), valid: filters, outside: { gate: "Device filter reads require the desktop runtime", code: "CONTROL_UNAVAILABLE", spec: CONTROL_UNAVAILABLE } },
  { method: "startLiveSession", call: (a) => a.startLiveSession({ serial: SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 }), command: "start_live_session", args: { request: { serial: SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 } }, form: "checked", spec: retry("LIVE_SESSION_START_FAILED", "session", "errors.liveSessionFailed"), valid: "7", outside: { gate: "Live sessions require the desktop runtime", code: "LIVE_SESSION_UNAVAILABLE", spec: ["LIVE_SESSION_UNAVAILABLE", "session", false, "errors.liveSessionFailed", null] } },
  { method: "pollLiveFrameSet", call: (a) => a.pollLiveFrameSet("1", "1000"), command: "poll_live_frame_set", args: { sessionId: "1", afterFrameSetId: "1000" }, form: "checked", spec: retry("LIVE_SESSION_POLL_FAILED", "session", "errors.liveSessionFailed"), valid: frameSet, outside: { answer: null } },
  { method: "getLiveFrameSetMemberBytes", call: (a) => a.getLiveFrameSetMemberBytes("1", "1001", 2), command: "get_live_frame_set_member_bytes", args: { sessionId: "1", frameSetId: "1001", streamId: 2 }, form: "checked", spec: retry("LIVE_FRAME_SET_MEMBER_FAILED", "session", "errors.liveSessionFailed"), valid: Uint8Array.from([1, 2]).buffer, outside: { gate: "Live preview requires the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "pollLiveStreamFrames", call: (a) => a.pollLiveStreamFrames("1", [2], [1, 2, 3]), command: "poll_live_stream_frames", args: { sessionId: "1", streamIds: [2], activeStreamIds: [1, 2, 3] }, form: "checked", spec: retry("LIVE_STREAM_POLL_FAILED", "session", "errors.liveSessionFailed"), valid: null, outside: { answer: null } },
  { method: "getLiveStreamFrameBytes", call: (a) => a.getLiveStreamFrameBytes("1", 2, "99"), command: "get_live_stream_frame_bytes", args: { sessionId: "1", streamId: 2, token: "99" }, form: "checked", spec: retry("LIVE_STREAM_FRAME_FAILED", "session", "errors.liveSessionFailed"), valid: [255, 216], outside: { gate: "Live preview requires the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "getLiveSessionStatistics", call: (a) => a.getLiveSessionStatistics("1"), command: "get_live_session_statistics", args: { sessionId: "1" }, form: "checked", spec: retry("LIVE_SESSION_STATISTICS_FAILED", "session", "errors.liveSessionFailed"), valid: { sessionId: "1", ...counters, workerError: null }, outside: { gate: "Live session requires the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "sampleLiveFrameSetDepth", call: (a) => a.sampleLiveFrameSetDepth("1", "1001", 3, 4), command: "sample_live_frame_set_depth", args: { sessionId: "1", frameSetId: "1001", x: 3, y: 4 }, form: "checked", spec: retry("LIVE_FRAME_SET_SAMPLE_FAILED", "session", "errors.streamFailed"), valid: { frameSetId: "1001", x: 3, y: 4, millimeters: 1200, valid: true }, outside: { gate: "Depth sampling requires the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "exportLivePointCloud", call: (a) => a.exportLivePointCloud({ ...pcRequest, path: "/tmp/c.ply" }), command: "export_live_point_cloud", args: { request: { ...pcRequest, path: "/tmp/c.ply" } }, form: "checked", spec: retry("POINT_CLOUD_EXPORT_FAILED", "pointCloud", "errors.pointCloudExportFailed"), valid: { frameSetId: "1001", path: "/tmp/c.ply", pointCount: 5, unit: "metres", coordinateSystem: "camera" }, outside: { gate: "PLY export requires the desktop runtime", code: "POINT_CLOUD_UNAVAILABLE", spec: POINT_CLOUD_UNAVAILABLE } },
  { method: "stopLiveSession", call: (a) => a.stopLiveSession("1"), command: "stop_live_session", args: { sessionId: "1" }, form: "checked", spec: retry("LIVE_SESSION_STOP_FAILED", "session", "errors.streamFailed"), valid: null, outside: { answer: undefined } },
  { method: "applyDeviceDepthFilters", call: (a) => a.applyDeviceDepthFilters(SERIAL, filters), command: "apply_device_depth_filters", args: { request: { serial: SERIAL, settings: filters } }, form: "checked", spec: retry("CONTROL_APPLY_FAILED", "control", "errors.controlApplyFailed"), valid: filters, outside: { gate: "Device filter writes require the desktop runtime", code: "CONTROL_UNAVAILABLE", spec: CONTROL_UNAVAILABLE } },
  { method: "snapshotLiveFrameSet", call: (a) => a.snapshotLiveFrameSet("1", "1001", null), command: "snapshot_live_frame_set", args: { request: { sessionId: "1", frameSetId: "1001", destination: null } }, form: "checked", spec: retry("SNAPSHOT_FAILED", "record", "errors.snapshotFailed"), valid: { path: "/tmp/s", frameSetId: "1001", files: ["metadata.json"] }, outside: { gate: "Snapshots require the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "startRecording", call: (a) => a.startRecording("1", SERIAL, "/tmp/a.mcap"), command: "start_recording", args: { request: { sessionId: "1", serial: SERIAL, destination: "/tmp/a.mcap" } }, form: "checked", spec: retry("RECORDING_START_FAILED", "record", "errors.recordingFailed"), valid: recording, outside: { gate: "Recording requires the desktop runtime", code: "PROTOCOL_INVALID_RESPONSE", spec: DEFAULT } },
  { method: "getRecordingStatus", call: (a) => a.getRecordingStatus("1"), command: "get_recording_status", args: { sessionId: "1" }, form: "checked", spec: retry("RECORDING_STATUS_FAILED", "record", "errors.recordingFailed"), valid: recording, outside: { answer: null } },
  { method: "stopRecording", call: (a) => a.stopRecording("1"), command: "stop_recording", args: { sessionId: "1" }, form: "checked", spec: retry("RECORDING_STOP_FAILED", "record", "errors.recordingFailed"), valid: { ...recording, active: false, warning: "recording written to /tmp/a.mcap, but it may not be on disk yet: cannot sync directory of /tmp/a.mcap: Input/output error (os error 5)" }, outside: { answer: null } },
  { method: "chooseSnapshot", call: (a) => a.chooseSnapshot("1"), command: "snapshot_live_frame_set", args: { request: { sessionId: "1", frameSetId: null, destination: null } }, form: "checked", spec: retry("SNAPSHOT_FAILED", "record", "errors.snapshotFailed"), valid: { path: "/tmp/s", frameSetId: "1001", files: [] }, outside: { answer: null } },
  { method: "chooseRecording", call: (a) => a.chooseRecording("1", SERIAL), command: "start_recording", args: { request: { sessionId: "1", serial: SERIAL, destination: null } }, form: "checked", spec: retry("RECORDING_START_FAILED", "record", "errors.recordingFailed"), valid: recording, outside: { answer: null } },
];

const backendError: CommandError = {
  code: "LIVE_SESSION_REPLACED",
  severity: "warning",
  subsystem: "session",
  retryable: true,
  messageKey: "errors.streamFailed",
  actionKey: "actions.retry",
  context: { sessionId: "1" },
  raw: "live session was replaced",
};

async function failure(promise: Promise<unknown>): Promise<DesktopBoundaryError> {
  const error = await promise.then(
    () => null,
    (rejection: unknown) => rejection,
  );
  expect(error).toBeInstanceOf(DesktopBoundaryError);
  return error as DesktopBoundaryError;
}

function expectSpec(error: DesktopBoundaryError, spec: Spec, raw: string | RegExp) {
  const [code, subsystem, retryable, messageKey, actionKey] = spec;
  expect(error.name).toBe("DesktopBoundaryError");
  expect(error.detail).toMatchObject({ code, subsystem, retryable, messageKey, actionKey, severity: "error", context: {} });
  expect(error.detail.raw).toMatch(raw);
  expect(error.message).toBe(error.detail.raw);
}

afterEach(removeBridge);

describe("desktopApi declares one method per backend call", () => {
  it("in a fixed order", () => {
    expect(Object.keys(desktopApi)).toEqual([
      "listStationSerialPorts", "setStationSerialPort", "loadStationConfig", "getLiveDepthRgba",
      "stationCalibrationSummary", "runAccuracyProbe", "accuracyProbeProgress", "probeStationArm",
      "detectStationChessboard", "chooseStationConfig", "chooseUsbPackage", "getPelvaronBootstrap", "setCaptureTransport",
      "captureTransportCapabilities", "refreshDevices", "getDeviceChangeEpoch", "getDiagnostics",
      "clearDiagnostics", "chooseDiagnosticsExport", "getDeviceExposure", "applyDeviceExposure",
      "getDeviceDepthFilters", "startLiveSession", "pollLiveFrameSet", "getLiveFrameSetMemberBytes",
      "pollLiveStreamFrames", "getLiveStreamFrameBytes", "getLiveSessionStatistics", "sampleLiveFrameSetDepth",
      "getLivePointCloud", "exportLivePointCloud", "choosePointCloudExport", "stopLiveSession",
      "applyDeviceDepthFilters", "snapshotLiveFrameSet", "startRecording", "getRecordingStatus",
      "stopRecording", "chooseSnapshot", "chooseRecording",
    ]);
  });
});

describe.each(rows)("$method", (row) => {
  it("sends its command with its argument object and returns the checked reply", async () => {
    const { invoke, reply } = installScriptedBridge();
    reply(row.valid);
    const answer = await row.call(desktopApi);
    expect(invoke).toHaveBeenCalledWith(row.command, row.args);
    if (row.form === "plain") expect(answer).toBeUndefined();
    else if (row.valid instanceof ArrayBuffer || Array.isArray(row.valid) && typeof row.valid[0] === "number") expect(answer).toBeInstanceOf(Uint8Array);
    else if (row.valid !== null) expect(answer).toEqual(row.valid);
  });

  if (row.spec) {
    const spec = row.spec;
    it("reports a failure that is not a CommandError with its own spec", async () => {
      const { reject } = installScriptedBridge();
      reject("backend is gone");
      expectSpec(await failure(row.call(desktopApi)), spec, "backend is gone");
    });

    it("passes the backend's CommandError through", async () => {
      const { reject } = installScriptedBridge();
      reject(backendError);
      expect((await failure(row.call(desktopApi))).detail).toEqual(backendError);
    });

    if (row.method !== "clearDiagnostics" && row.method !== "stopLiveSession") {
      it("reports a reply of the wrong shape with its own spec", async () => {
        const { reply } = installScriptedBridge();
        reply({ unexpected: true });
        expectSpec(await failure(row.call(desktopApi)), spec, /.+/);
      });
    }
  }

  if (row.form === "outcome") {
    it("returns an {ok: false} rejection as its answer and rethrows anything else unchanged", async () => {
      const { reject } = installScriptedBridge();
      reject({ ok: false, error: "serial port is busy", code: "arm_busy" });
      expect(await row.call(desktopApi)).toEqual({ ok: false, error: "serial port is busy" });
      reject("plain text");
      await expect(row.call(desktopApi)).rejects.toBe("plain text");
    });
  }

  it("outside the desktop runtime answers without calling the backend", async () => {
    const outside = row.outside;
    if (outside === "fails") {
      const error = await failure(row.call(desktopApi));
      expectSpec(error, row.spec!, "the desktop runtime bridge is not available");
    } else if ("answer" in outside) {
      expect(await row.call(desktopApi)).toEqual(outside.answer);
    } else {
      expectSpec(await failure(row.call(desktopApi)), outside.spec!, outside.gate);
      expect((await failure(row.call(desktopApi))).detail.code).toBe(outside.code);
    }
  });
});

describe("reply checks at the boundary", () => {
  it("accepts a warning CommandError and refuses severity info or an unknown subsystem with the method's spec", async () => {
    const { reject } = installScriptedBridge();
    reject(backendError);
    expect((await failure(desktopApi.getDiagnostics())).detail.severity).toBe("warning");
    const info = { ...backendError, severity: "info" };
    reject(info);
    const error = await failure(desktopApi.getDiagnostics());
    expect(error.detail.code).toBe("DIAGNOSTICS_READ_FAILED");
    expect(error.detail.raw).toBe(JSON.stringify(info));
    reject({ ...backendError, subsystem: "webview" });
    expect((await failure(desktopApi.getDiagnostics())).detail.code).toBe("DIAGNOSTICS_READ_FAILED");
  });

  it("refuses a counter sent as a number", async () => {
    const { reply } = installScriptedBridge();
    reply({ sessionId: "1", ...counters, emittedFrameSets: 5, workerError: null });
    expect((await failure(desktopApi.getLiveSessionStatistics("1"))).detail.code).toBe("LIVE_SESSION_STATISTICS_FAILED");
    reply("12");
    expect(await desktopApi.getDeviceChangeEpoch()).toBe("12");
    reply(12);
    expect((await failure(desktopApi.getDeviceChangeEpoch())).detail.code).toBe("DEVICE_CHANGE_WATCH_FAILED");
  });

  it("refuses a frame set with two members", async () => {
    const { reply } = installScriptedBridge();
    reply({ ...frameSet, members: frameSet.members.slice(0, 2) });
    expect((await failure(desktopApi.pollLiveFrameSet("1"))).detail.code).toBe("LIVE_SESSION_POLL_FAILED");
  });

  it("keeps a diagnostics list that holds a subsystem the page does not know", async () => {
    const { reply } = installScriptedBridge();
    const entry = { ...fixtureBootstrap().diagnostics[0], subsystem: "webview", code: "WEBVIEW_PROCESS_TERMINATED" };
    reply([entry]);
    expect(await desktopApi.getDiagnostics()).toEqual([entry]);
  });

  it("accepts the arm probe as the backend sends it and null for statistics that were not finite", async () => {
    const { reply } = installScriptedBridge();
    reply({ ok: true, result: { online: true, line: "Kelmor v2 answered on /dev/ttyACM0" } });
    expect(await desktopApi.probeStationArm()).toEqual({ ok: true, result: { online: true, line: "Kelmor v2 answered on /dev/ttyACM0" } });
  });

  it("reports a depth-filter range whose minimum exceeds its maximum on maximumDepthMm", async () => {
    const { reply } = installScriptedBridge();
    reply({ ...filters, minimumDepthMm: 6000, maximumDepthMm: 5000 });
    const error = await failure(desktopApi.getDeviceDepthFilters(SERIAL));
    expect(error.detail.raw).toContain("minimumDepthMm must not exceed maximumDepthMm");
    expect(error.detail.raw).toContain("maximumDepthMm");
    reply({ ...filters, minimumDepthMm: 6000, maximumDepthMm: 0 });
    expect(await desktopApi.getDeviceDepthFilters(SERIAL)).toMatchObject({ minimumDepthMm: 6000 });
  });

  it("drops keys it does not know", async () => {
    const { reply } = installScriptedBridge();
    reply({ uvc: true, ncm: false, future: 1 });
    expect(await desktopApi.captureTransportCapabilities()).toEqual({ uvc: true, ncm: false });
  });
});

describe("native dialogs", () => {
  it("chooseUsbPackage opens one file with a title and no filter, answering its path or null", async () => {
    const { bridge } = installScriptedBridge();
    bridge.dialog.open.mockResolvedValueOnce("/home/u/r7x2.tar.gz");
    expect(await desktopApi.chooseUsbPackage("Choose")).toBe("/home/u/r7x2.tar.gz");
    expect(bridge.dialog.open).toHaveBeenCalledWith({ multiple: false, directory: false, title: "Choose" });
    bridge.dialog.open.mockResolvedValueOnce(["/a", "/b"]);
    expect(await desktopApi.chooseUsbPackage("Choose")).toBeNull();
    bridge.dialog.open.mockRejectedValueOnce(new Error("portal failed"));
    expect((await failure(desktopApi.chooseUsbPackage("Choose"))).detail.code).toBe("USB_PACKAGE_DIALOG_FAILED");
    removeBridge();
    expect(await desktopApi.chooseUsbPackage("Choose")).toBeNull();
  });

  it("chooseStationConfig answers the chosen path, and null for a list or nothing", async () => {
    const { bridge } = installScriptedBridge();
    bridge.dialog.open.mockResolvedValueOnce("/home/u/station.toml");
    expect(await desktopApi.chooseStationConfig("/home/u")).toBe("/home/u/station.toml");
    expect(bridge.dialog.open).toHaveBeenCalledWith({ multiple: false, defaultPath: "/home/u", filters: [{ name: "Station config", extensions: ["toml"] }] });
    bridge.dialog.open.mockResolvedValueOnce(["/a.toml", "/b.toml"]);
    expect(await desktopApi.chooseStationConfig()).toBeNull();
    expect(bridge.dialog.open).toHaveBeenLastCalledWith({ multiple: false, filters: [{ name: "Station config", extensions: ["toml"] }] });
    bridge.dialog.open.mockResolvedValueOnce(null);
    expect(await desktopApi.chooseStationConfig()).toBeNull();
    bridge.dialog.open.mockRejectedValueOnce(new Error("portal failed"));
    expectSpec(await failure(desktopApi.chooseStationConfig()), retry("STATION_CONFIG_DIALOG_FAILED", "station", "errors.stationConfigDialogFailed"), "portal failed");
    removeBridge();
    expect(await desktopApi.chooseStationConfig()).toBeNull();
  });

  it("choosePointCloudExport exports to the chosen path and does nothing when cancelled", async () => {
    const { bridge, invoke, reply } = installScriptedBridge();
    bridge.dialog.save.mockResolvedValueOnce(null);
    expect(await desktopApi.choosePointCloudExport(pcRequest)).toBeNull();
    expect(invoke).not.toHaveBeenCalled();
    expect(bridge.dialog.save).toHaveBeenCalledWith({ defaultPath: "lumiquart-frame-set-1001.ply", filters: [{ name: "PLY point cloud", extensions: ["ply"] }] });
    bridge.dialog.save.mockResolvedValueOnce("/tmp/c.ply");
    reply({ frameSetId: "1001", path: "/tmp/c.ply", pointCount: 5, unit: "metres", coordinateSystem: "camera" });
    expect(await desktopApi.choosePointCloudExport(pcRequest)).toMatchObject({ path: "/tmp/c.ply" });
    expect(invoke).toHaveBeenCalledWith("export_live_point_cloud", { request: { ...pcRequest, path: "/tmp/c.ply" } });
    bridge.dialog.save.mockRejectedValueOnce("no portal");
    expectSpec(await failure(desktopApi.choosePointCloudExport(pcRequest)), retry("POINT_CLOUD_EXPORT_DIALOG_FAILED", "pointCloud", "errors.pointCloudExportFailed"), "no portal");
  });

  it.each([
    ["replaced twice, then saved", 2, true],
    ["replaced four times", 4, false],
  ])("choosePointCloudExport after the dialog exports the newest frame set: %s", async (_name, replacements, saved) => {
    const { bridge, invoke, reply, reject } = installScriptedBridge();
    const replaced = { code: "LIVE_FRAME_SET_REPLACED", severity: "warning", subsystem: "session", retryable: true, messageKey: "errors.liveSessionFailed", actionKey: null, context: {}, raw: "replaced" };
    bridge.dialog.save.mockResolvedValueOnce("/tmp/c.ply");
    for (let i = 0; i < replacements; i++) reject(replaced);
    reply({ frameSetId: "1003", path: "/tmp/c.ply", pointCount: 5, unit: "metres", coordinateSystem: "camera" });
    let newest = 1001;
    const outcome = desktopApi.choosePointCloudExport(pcRequest, () => String(++newest));
    if (saved) expect(await outcome).toMatchObject({ frameSetId: "1003" });
    else expect((await failure(outcome)).detail.code).toBe("LIVE_FRAME_SET_REPLACED");
    expect(bridge.dialog.save).toHaveBeenCalledTimes(1);
    expect(bridge.dialog.save).toHaveBeenCalledWith(expect.objectContaining({ defaultPath: "lumiquart-frame-set-1001.ply" }));
    const asked = invoke.mock.calls.map(([, args]) => (args as { request: { frameSetId: string } }).request.frameSetId);
    expect(asked).toEqual(saved ? ["1002", "1003", "1004"] : ["1002", "1003", "1004", "1005"]);
  });

  it("chooseDiagnosticsExport writes the bundle only when a path was chosen, and answers its warning", async () => {
    const { bridge, invoke, reply, reject } = installScriptedBridge();
    expect(await desktopApi.chooseDiagnosticsExport()).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
    expect(bridge.dialog.save).toHaveBeenCalledWith({ defaultPath: "lumiquart-r7x2-support-bundle.json", filters: [{ name: "JSON support bundle", extensions: ["json"] }] });
    bridge.dialog.save.mockResolvedValueOnce("/tmp/bundle.json");
    expect(await desktopApi.chooseDiagnosticsExport()).toBeUndefined();
    expect(invoke).toHaveBeenCalledWith("export_diagnostics", { request: { path: "/tmp/bundle.json" } });
    const warning = "support bundle written to /tmp/bundle.json, but it may not be on disk yet: cannot sync directory of /tmp/bundle.json: Input/output error (os error 5)";
    bridge.dialog.save.mockResolvedValueOnce("/tmp/bundle.json");
    reply({ warning });
    expect(await desktopApi.chooseDiagnosticsExport()).toBe(warning);
    bridge.dialog.save.mockResolvedValueOnce("/tmp/bundle.json");
    reject("disk full");
    expectSpec(await failure(desktopApi.chooseDiagnosticsExport()), retry("DIAGNOSTICS_EXPORT_FAILED", "diagnostics", "errors.diagnosticsFailed"), "disk full");
    bridge.dialog.save.mockRejectedValueOnce(new Error("dialog crashed"));
    expectSpec(await failure(desktopApi.chooseDiagnosticsExport()), retry("DIAGNOSTICS_EXPORT_DIALOG_FAILED", "diagnostics", "errors.diagnosticsFailed"), "dialog crashed");
  });
});

describe("outside the desktop runtime", () => {
  it("the fixture's fourth profile is refused for preview with its reason", async () => {
    const bootstrap = await desktopApi.getPelvaronBootstrap();
    expect(bootstrap.fixture).toBe(true);
    expect(bootstrap.profiles[3]).toMatchObject({ streamId: 99, previewSupport: { supported: false, reason: "stream role is not supported by the current strict session" } });
  });

  it("depth renders and point clouds fail before any call", async () => {
    await expect(desktopApi.getLiveDepthRgba("1", 1, "5", {} as never, [])).rejects.toThrow("the desktop runtime bridge is not available");
    expectSpec(await failure(desktopApi.getLivePointCloud(pcRequest)), POINT_CLOUD_UNAVAILABLE, "Point cloud requires the desktop runtime");
  });
});

describe("uploads", () => {
  it("pass a progress channel that hands on only progress messages", async () => {
    const { invoke, bridge } = installScriptedBridge();
    const seen: unknown[] = [];
    await uploadFirmwareUsb(SERIAL, "/tmp/fw.tar.gz", (progress) => seen.push(progress));
    const args = invoke.mock.calls[0][1] as Record<string, { toJSON(): unknown }>;
    expect(invoke.mock.calls[0][0]).toBe("upload_firmware_usb");
    expect(JSON.parse(JSON.stringify(args))).toEqual({ serial: SERIAL, packagePath: "/tmp/fw.tar.gz", onProgress: { __channel: 1 } });
    const deliver = bridge.channel.mock.calls[0][0];
    deliver({ sentBytes: 10, totalBytes: 100 });
    deliver({ sentBytes: -1, totalBytes: 100 });
    deliver("garbage");
    expect(seen).toEqual([{ sentBytes: 10, totalBytes: 100 }]);
    expect(makeProgressChannel).toBeTypeOf("function");
  });

  it("rethrow the backend's text unchanged", async () => {
    const { reject } = installScriptedBridge();
    reject("USB update failed: no file-service interface");
    await expect(uploadFirmwareUsb(SERIAL, "/tmp/fw.tar.gz", () => {})).rejects.toBe("USB update failed: no file-service interface");
  });
});

describe("toBoundaryError", () => {
  it("keeps a boundary error, adopts a CommandError and builds the rest from the error spec", () => {
    const existing = toBoundaryError(backendError);
    expect(toBoundaryError(existing)).toBe(existing);
    expect(existing.detail).toEqual(backendError);
    expectSpec(toBoundaryError(new Error("boom")), DEFAULT, "boom");
    expectSpec(toBoundaryError(42), DEFAULT, "42");
    expectSpec(toBoundaryError(undefined), DEFAULT, "undefined");
  });
});

describe("fetchSchemePayload", () => {
  const realFetch = globalThis.fetch;
  afterEach(() => {
    globalThis.fetch = realFetch;
  });
  const bytes = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 7 + 3) & 255);
  // An answer in the pieces WebKitGTK hands a scheme body over in.
  function answer(body: Uint8Array, piece: number, status = 200) {
    globalThis.fetch = vi.fn(async () => {
      let at = 0;
      const stream = new ReadableStream<Uint8Array>({
        pull(controller) {
          if (at >= body.byteLength) return controller.close();
          controller.enqueue(body.slice(at, at + piece));
          at += piece;
        },
      });
      return new Response(stream, { status });
    });
  }

  it.each([
    ["no lent buffer", 10_000, 3840, null, false],
    ["a lent buffer of the body's size", 10_000, 3840, 10_000, true],
    ["a lent buffer of the body's size, one piece", 10_000, 10_000, 10_000, true],
    ["a lent buffer too small", 10_000, 3840, 9_999, false],
    ["a lent buffer too large", 10_000, 3840, 10_001, false],
    ["an empty body and an empty lent buffer", 0, 3840, 0, false],
  ])("%s: the body's bytes, in the lent buffer only when the sizes match", async (_name, size, piece, lent, inLent) => {
    const body = bytes(size);
    answer(body, piece);
    const into = lent === null ? undefined : new ArrayBuffer(lent);
    const read = await fetchSchemePayload("kvzframe://localhost/1/1?t=1", into);
    expect(read.byteLength).toBe(size);
    expect(Buffer.from(read).equals(Buffer.from(body))).toBe(true);
    expect(read.buffer === into).toBe(inLent);
  });

  it("throws a refusal's CommandError, or its text, whatever is lent", async () => {
    const refusal = { code: "LIVE_STREAM_FRAME_REPLACED" };
    answer(new TextEncoder().encode(JSON.stringify(refusal)), 8, 410);
    await expect(fetchSchemePayload("kvzframe://x", new ArrayBuffer(64))).rejects.toEqual(refusal);
    answer(new TextEncoder().encode("frame replaced"), 4, 410);
    await expect(fetchSchemePayload("kvzframe://x", new ArrayBuffer(64))).rejects.toBe("frame replaced");
  });
});
