import { desktopApi, queryDeviceInfo, uploadCalibrationUsb, uploadFirmwareUsb } from "../api/desktopApi";
import { DesktopBoundaryError } from "../api/boundary";
import { setPageBridge } from "../api/bridge";
import { StationErrorSchema, commandContract } from "../api/contract";
import { decodeDepthRender, decodePointCloud } from "../api/payloads";
import { DEFAULT_SERIAL, MockBackend, MockRejection } from "./mockBackend";
import { createInProcessBridge, frameFetch, MOCK_FRAME_ORIGIN } from "./mockBridge";
import { FRAME_HEIGHT, FRAME_WIDTH } from "./mockCamera";
import { greyPalette } from "./syntheticScene";
import { CommandErrorSchema } from "../api/schemas";

const START = { serial: DEFAULT_SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 };
const RENDER = { autoRange: true, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilter: false, spatialFilterDeltaMm: 0, holeFilling: false, holeFillingRadius: 0, holeFillingDeltaMm: 0 };

let clock = 0;
let backend: MockBackend;
const realFetch = globalThis.fetch;

function connect(options: { scheme: boolean }) {
  const bridge = createInProcessBridge(backend);
  if (!options.scheme) delete (bridge as Partial<typeof bridge>).fileSourceUrl;
  setPageBridge(bridge);
  return bridge;
}

beforeEach(() => {
  clock = 0;
  backend = new MockBackend({ now: () => clock });
  globalThis.fetch = frameFetch(backend);
});

afterEach(() => {
  setPageBridge(null);
  globalThis.fetch = realFetch;
});

async function boundaryFailure(promise: Promise<unknown>) {
  const error = await promise.then(() => null, (rejection: unknown) => rejection);
  expect(error).toBeInstanceOf(DesktopBoundaryError);
  return (error as DesktopBoundaryError).detail;
}

describe("mock backend through the call layer", () => {
  it("lists the simulated camera and its four profiles", async () => {
    connect({ scheme: true });
    const bootstrap = await desktopApi.getPelvaronBootstrap();
    expect(bootstrap.fixture).toBe(false);
    expect(bootstrap.runtimeCapabilities).toEqual({ preview: true, recording: true, deviceControl: true });
    expect(bootstrap.devices.map((device) => device.serial)).toEqual([DEFAULT_SERIAL]);
    expect(bootstrap.profiles.map((profile) => profile.streamId)).toEqual([1, 2, 3, 4]);
  });

  it.each([{ scheme: true }, { scheme: false }])("streams frames, renders depth and builds point clouds (scheme %o)", async (mode) => {
    connect(mode);
    const sessionId = await desktopApi.startLiveSession(START);
    clock = 100;
    const frameSet = await desktopApi.pollLiveFrameSet(sessionId);
    expect(frameSet?.members.map((member) => member.streamId)).toEqual([1, 2, 3]);
    expect(await desktopApi.pollLiveFrameSet(sessionId, frameSet!.frameSetId)).toBeNull();

    const frames = await desktopApi.pollLiveStreamFrames(sessionId, [1, 2], [1, 2, 3]);
    expect(frames?.frames.map((frame) => frame.streamId)).toEqual([1, 2]);
    const [depthFrame, leftFrame] = frames!.frames;

    const jpeg = await desktopApi.getLiveStreamFrameBytes(sessionId, 2, leftFrame.token);
    expect([jpeg[0], jpeg[1], jpeg.at(-2), jpeg.at(-1)]).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    expect(jpeg.byteLength).toBe(leftFrame.dataSize);

    const render = await desktopApi.getLiveDepthRgba(sessionId, 1, depthFrame.token, RENDER, greyPalette());
    expect(render.rgba.byteLength).toBe(FRAME_WIDTH * FRAME_HEIGHT * 4);
    expect(render.autoRange).toBe(true);
    expect(render.minimumDepthMm).toBeLessThan(render.maximumDepthMm);

    const cloud = await desktopApi.getLivePointCloud({ sessionId, frameSetId: frameSet!.frameSetId, decimation: 4, minimumDepthMm: 200, maximumDepthMm: 5000 });
    expect(cloud).toMatchObject({ frameSetId: frameSet!.frameSetId, decimation: 4, pointCount: (FRAME_WIDTH / 4) * (FRAME_HEIGHT / 4) });
    expect(cloud.validPointCount).toBeGreaterThan(cloud.pointCount * 0.9);

    const sample = await desktopApi.sampleLiveFrameSetDepth(sessionId, frameSet!.frameSetId, 320, 10);
    expect(sample.valid).toBe(true);
    expect(sample.millimeters).toBeGreaterThan(1000);
    expect((await desktopApi.getLiveSessionStatistics(sessionId)).emittedFrameSets).toBe("4");
    expect((await desktopApi.getLiveFrameSetMemberBytes(sessionId, frameSet!.frameSetId, 1)).byteLength).toBe(FRAME_WIDTH * FRAME_HEIGHT * 2);
  });

  it("describes a stream's frame once; again after a newer frame or after the stream was inactive", async () => {
    const sessionId = String(await backend.invoke("start_live_session", { request: START }));
    const poll = async (streamIds: number[], activeStreamIds: number[]) => {
      const reply = (await backend.invoke("poll_live_stream_frames", { sessionId, streamIds, activeStreamIds })) as { frames: { streamId: number }[] } | null;
      return reply?.frames.map((frame) => frame.streamId) ?? null;
    };
    expect(await poll([1, 2], [1, 2, 3])).toEqual([1, 2]);
    expect(await poll([1, 2, 3], [1, 2, 3])).toEqual([3]);
    expect(await poll([1, 2, 3], [1, 2, 3])).toBeNull();
    expect(await poll([2], [2])).toBeNull();
    expect(await poll([1, 3], [1, 2, 3])).toEqual([1, 3]);
    clock += 40;
    expect(await poll([1, 2, 3], [1, 2, 3])).toEqual([1, 2, 3]);
  });

  it("refuses a stale frame through the scheme with the backend's CommandError", async () => {
    connect({ scheme: true });
    const sessionId = await desktopApi.startLiveSession(START);
    const [depth] = (await desktopApi.pollLiveStreamFrames(sessionId, [1], [1, 2, 3]))!.frames;
    clock = 10_000;
    expect((await boundaryFailure(desktopApi.getLiveDepthRgba(sessionId, 1, depth.token, RENDER, greyPalette()))).code).toBe("LIVE_STREAM_FRAME_REPLACED");
    const replaced = await boundaryFailure(
      desktopApi.getLivePointCloud({ sessionId: "99", frameSetId: "1", decimation: 1, minimumDepthMm: 0, maximumDepthMm: 1 }),
    );
    expect(replaced.code).toBe("LIVE_SESSION_REPLACED");
  });

  it("answers the scheme's own statuses", async () => {
    const bridge = connect({ scheme: true });
    const sessionId = await desktopApi.startLiveSession(START);
    const base = bridge.fileSourceUrl(sessionId, "kvzframe");
    const token = (await desktopApi.pollLiveStreamFrames(sessionId, [1, 2], [1, 2, 3]))!.frames[0].token;
    const cases: [string, number, string][] = [
      [`${MOCK_FRAME_ORIGIN}/`, 404, "bad path"],
      [`${base}/1/2`, 404, "bad path"],
      [`${base}/7?t=${token}`, 404, "bad stream"],
      [`${base}/x?t=${token}`, 404, "bad stream"],
      [`${base}/1?t=${token}&options=%7B&palette=%5B%5D`, 400, "invalid render options"],
      [`${base}/1?t=${token}&options=${encodeURIComponent(JSON.stringify(RENDER))}&palette=${encodeURIComponent("[1,2]")}`, 400, "invalid render options"],
    ];
    for (const [url, status, body] of cases) {
      const response = await fetch(url);
      expect([url, response.status, await response.text()]).toEqual([url, status, body]);
      expect(response.headers.get("Access-Control-Allow-Origin")).toBe("*");
      expect(response.headers.get("Cache-Control")).toBe("no-store");
    }
    const gone = await fetch(`${MOCK_FRAME_ORIGIN}/5/2?t=1`);
    expect(gone.status).toBe(410);
    expect(CommandErrorSchema.parse(await gone.json()).code).toBe("LIVE_SESSION_REPLACED");
    const jpeg = await fetch(`${base}/2?t=${Number(token) + 1}`);
    expect(jpeg.headers.get("Content-Type")).toBe("image/jpeg");
  });

  it("a point-cloud answer that is not a CommandError becomes the point-cloud spec's error", async () => {
    connect({ scheme: true });
    globalThis.fetch = async () => new Response("bad path", { status: 404 });
    const detail = await boundaryFailure(desktopApi.getLivePointCloud({ sessionId: "1", frameSetId: "1", decimation: 1, minimumDepthMm: 0, maximumDepthMm: 1 }));
    expect(detail.code).toBe("POINT_CLOUD_PROCESS_FAILED");
  });

  it("follows hot-plug: the epoch moves, a refresh tears the session down and logs why", async () => {
    connect({ scheme: true });
    const sessionId = await desktopApi.startLiveSession(START);
    await desktopApi.chooseRecording(sessionId, DEFAULT_SERIAL);
    expect(await desktopApi.getDeviceChangeEpoch()).toBe("0");
    backend.unplug(DEFAULT_SERIAL);
    expect(await desktopApi.getDeviceChangeEpoch()).toBe("1");
    expect(await desktopApi.refreshDevices()).toEqual([]);
    expect((await desktopApi.getDiagnostics()).map((entry) => entry.code)).toEqual(["RECORDING_STOPPED_DEVICE_REMOVED", "DEVICE_CONNECTION_CHANGED"]);
    expect((await boundaryFailure(desktopApi.pollLiveFrameSet(sessionId))).code).toBe("LIVE_SESSION_NOT_STARTED");
    await desktopApi.refreshDevices();
    expect(await desktopApi.getDiagnostics()).toHaveLength(2);
    backend.plug(DEFAULT_SERIAL);
    expect((await desktopApi.getPelvaronBootstrap()).devices).toHaveLength(1);
  });

  it("records, snapshots and controls the device", async () => {
    connect({ scheme: true });
    const sessionId = await desktopApi.startLiveSession(START);
    const started = await desktopApi.chooseRecording(sessionId, DEFAULT_SERIAL);
    expect(started?.active).toBe(true);
    expect((await boundaryFailure(desktopApi.startRecording(sessionId, DEFAULT_SERIAL, null))).code).toBe("RECORDING_ALREADY_ACTIVE");
    clock = 1000;
    expect((await desktopApi.getRecordingStatus(sessionId))?.writtenFrameSets).toBe("30");
    expect((await desktopApi.stopRecording(sessionId))?.active).toBe(false);
    expect(await desktopApi.getRecordingStatus(sessionId)).toBeNull();
    expect((await desktopApi.chooseSnapshot(sessionId))?.files).toContain("metadata.json");

    const exposure = await desktopApi.getDeviceExposure(DEFAULT_SERIAL);
    expect(await desktopApi.applyDeviceExposure(DEFAULT_SERIAL, { ...exposure, shutterUs: 1000 })).toMatchObject({ shutterUs: 1000 });
    const refused = await boundaryFailure(desktopApi.applyDeviceExposure(DEFAULT_SERIAL, { ...exposure, shutterUs: 5 }));
    expect(refused.code).toBe("CONTROL_INVALID_SETTINGS");
    const filters = await desktopApi.getDeviceDepthFilters(DEFAULT_SERIAL);
    expect(await desktopApi.applyDeviceDepthFilters(DEFAULT_SERIAL, { ...filters, maximumDepthMm: 3000 })).toMatchObject({ maximumDepthMm: 3000 });
    expect((await desktopApi.runAccuracyProbe({ sessionId, left: 10, top: 10, width: 50, height: 40 })).ok).toBe(true);
    expect(await desktopApi.accuracyProbeProgress("77")).toEqual({ ok: false, error: "live session was replaced" });
  });

  it("runs a stepped accuracy probe over its progress polls and ends a recording with an error on request", async () => {
    connect({ scheme: true });
    const sessionId = await desktopApi.startLiveSession(START);
    backend.runAccuracyProbeOver(3);
    let answered = false;
    const run = desktopApi.runAccuracyProbe({ sessionId, left: 0, top: 0, width: 20, height: 20 }).then((outcome) => {
      answered = true;
      return outcome;
    });
    const seen: string[] = [];
    for (let poll = 0; poll < 4; poll++) {
      const progress = await desktopApi.accuracyProbeProgress(sessionId);
      if (progress.ok) seen.push(`${progress.result.running}:${progress.result.framesUsed}/${progress.result.framesRequested}`);
      if (poll < 3) expect(answered).toBe(false);
    }
    expect(seen).toEqual(["true:10/30", "true:20/30", "true:30/30", "false:30/30"]);
    expect((await run).ok).toBe(true);

    await desktopApi.chooseRecording(sessionId, DEFAULT_SERIAL);
    backend.failRecording("disk full");
    expect(await desktopApi.getRecordingStatus(sessionId)).toMatchObject({ active: false, error: "disk full" });
    expect((await desktopApi.chooseRecording(sessionId, DEFAULT_SERIAL))?.active).toBe(true);
  });

  it("sends upload progress on the channel before the reply", async () => {
    connect({ scheme: true });
    const seen: string[] = [];
    const reply = await uploadFirmwareUsb(DEFAULT_SERIAL, "/tmp/fw.tar.gz", (p) => seen.push(`${p.sentBytes}/${p.totalBytes}`));
    seen.push(String(reply));
    expect(seen).toEqual(["65536/262144", "131072/262144", "196608/262144", "262144/262144", "firmware accepted; the camera restarts"]);
    await expect(uploadCalibrationUsb("", "/tmp/calib", () => {})).rejects.toBe(
      "USB update requires a device serial number: connect a Lumiquart R7X2 first",
    );
  });

  it("spreads the progress over the upload and keeps the camera away for the restart the knob asks", async () => {
    connect({ scheme: true });
    const times: number[] = [];
    await uploadFirmwareUsb(DEFAULT_SERIAL, "/tmp/fw.tar.gz", () => times.push(performance.now()));
    expect(times.at(-1)! - times[0]).toBeGreaterThanOrEqual(100);
    const query = () => queryDeviceInfo(DEFAULT_SERIAL).then(() => "up", () => "down");
    backend.updateKnobs.restartQueries = 2;
    await uploadFirmwareUsb(DEFAULT_SERIAL, "/tmp/fw.tar.gz", () => {});
    expect([await query(), await query(), await query()]).toEqual(["down", "down", "up"]);
    backend.updateKnobs.restartQueries = "never";
    await uploadCalibrationUsb(DEFAULT_SERIAL, "/tmp/calib", () => {});
    expect([await query(), await query(), await query()]).toEqual(["down", "down", "down"]);
    backend.updateKnobs.restartQueries = 0;
    expect(await query()).toBe("up");
  });

  it("answers the station side through the simulated station", async () => {
    connect({ scheme: true });
    expect((await desktopApi.listStationSerialPorts()).ok).toBe(true);
    expect(await desktopApi.setStationSerialPort("/dev/ttyACM0")).toMatchObject({ ok: true, result: { currentPort: "/dev/ttyACM0" } });
    expect(await desktopApi.probeStationArm()).toMatchObject({ ok: true, result: { online: true, line: expect.stringMatching(/^Arm online: /) } });
    expect(await desktopApi.detectStationChessboard("9x6")).toEqual({ ok: false, error: "no chessboard found in the left eye" });
    expect((await desktopApi.stationCalibrationSummary()).ok).toBe(true);
    expect(await desktopApi.loadStationConfig("/tmp/x.yaml")).toMatchObject({ ok: false });
  });
});

describe("mock backend against the command contract", () => {
  it("handles every command of the contract and nothing else", async () => {
    for (const command of Object.keys(commandContract)) {
      const outcome = await backend.invoke(command, {}).then(
        () => "answered",
        (error: unknown) => (error instanceof MockRejection && !String(error.value).startsWith(`command ${command} not found`) ? "refused" : "unknown"),
      );
      expect([command, outcome]).not.toEqual([command, "unknown"]);
    }
    await expect(backend.invoke("Get_pelvaron_bootstrap", {})).rejects.toBeInstanceOf(MockRejection);
    expect(Object.keys(commandContract)).toHaveLength(45);
  });

  it("replies, byte payloads and rejections pass the contract's schemas", async () => {
    const sessionId = String(await backend.invoke("start_live_session", { request: START }));
    clock = 70;
    const frameSet = (await backend.invoke("poll_live_frame_set", { sessionId })) as { frameSetId: string };
    const frames = (await backend.invoke("poll_live_stream_frames", { sessionId })) as { frames: { token: string }[] };
    const pc = { sessionId, frameSetId: frameSet.frameSetId, decimation: 8, minimumDepthMm: 100, maximumDepthMm: 9000 };
    const calls: [string, Record<string, unknown>][] = [
      ["get_pelvaron_bootstrap", {}],
      ["refresh_devices", {}],
      ["get_device_change_epoch", {}],
      ["capture_transport_capabilities", {}],
      ["set_capture_transport", { transport: "uvc" }],
      ["get_diagnostics", {}],
      ["clear_diagnostics", {}],
      ["export_diagnostics", { request: { path: "/tmp/b.json" } }],
      ["poll_live_frame_set", { sessionId }],
      ["get_live_frame_set_member_bytes", { sessionId, frameSetId: frameSet.frameSetId, streamId: 2 }],
      ["poll_live_stream_frames", { sessionId, streamIds: [2], activeStreamIds: [1, 2, 3] }],
      ["get_live_stream_frame_bytes", { sessionId, streamId: 1, token: frames.frames[0].token }],
      ["get_live_depth_rgba", { sessionId, streamId: 1, token: frames.frames[0].token, options: RENDER, palette: greyPalette() }],
      ["sample_live_frame_set_depth", { sessionId, frameSetId: frameSet.frameSetId, x: 0, y: 0 }],
      ["get_live_session_statistics", { sessionId }],
      ["get_live_point_cloud", { request: pc }],
      ["export_live_point_cloud", { request: { ...pc, path: "/tmp/c.ply" } }],
      ["read_device_exposure", { serial: DEFAULT_SERIAL }],
      ["get_device_depth_filters", { serial: DEFAULT_SERIAL }],
      ["query_device_info", { serial: DEFAULT_SERIAL }],
      ["upload_calibration_usb", { serial: DEFAULT_SERIAL, calibrationPackage: "/tmp/pkg", onProgress: null }],
      ["start_recording", { request: { sessionId, serial: DEFAULT_SERIAL, destination: null } }],
      ["get_recording_status", { sessionId }],
      ["stop_recording", { sessionId }],
      ["snapshot_live_frame_set", { request: { sessionId, frameSetId: null, destination: null } }],
      ["run_accuracy_probe", { request: { sessionId, left: 0, top: 0, width: 10, height: 10 } }],
      ["accuracy_probe_progress", { sessionId }],
      ["load_station_config", { path: "/tmp/s.toml" }],
      ["list_station_serial_ports", {}],
      ["set_station_serial_port", { port: "/dev/ttyUSB9" }],
      ["station_status", {}],
      ["probe_station_arm", {}],
      ["station_snapshot", {}],
      ["station_command", { name: "set_view_mode", args: { mode: "depth" } }],
      ["detect_station_chessboard", { pattern: "8x6" }],
      ["station_calibration_summary", {}],
      ["list_calibration_backups", { boardHost: "192.168.7.2" }],
      ["stop_live_session", { sessionId }],
    ];
    for (const [command, args] of calls) {
      const contract = commandContract[command];
      expect([command, contract.args.safeParse(args).error?.issues ?? []]).toEqual([command, []]);
      const reply = await backend.invoke(command, args);
      if (contract.reply === "kvzr") decodeDepthRender(reply as Uint8Array);
      else if (contract.reply === "kvzp") decodePointCloud(reply as Uint8Array);
      else if (contract.reply === "bytes") expect(reply).toBeInstanceOf(Uint8Array);
      else expect([command, contract.reply.safeParse(reply).error?.issues ?? []]).toEqual([command, []]);
    }
    const failures = [
      ["poll_live_frame_set", { sessionId }],
      ["read_device_exposure", { serial: "KVZ0000000000000000" }],
      ["export_diagnostics", { request: { path: "relative.txt" } }],
    ] as const;
    for (const [command, args] of failures) {
      const rejection = await backend.invoke(command, args).then(() => null, (error: MockRejection) => error.value);
      expect(CommandErrorSchema.safeParse(rejection).success).toBe(true);
    }
    const stationFailures = [
      ["station_command", { name: "teach", args: {} }],
      ["station_frame", { pane: "left" }],
    ] as const;
    for (const [command, args] of stationFailures) {
      const rejection = await backend.invoke(command, args).then(() => null, (error: MockRejection) => error.value);
      expect([command, commandContract[command].failure, StationErrorSchema.safeParse(rejection).success]).toEqual([command, "stationError", true]);
    }
  });
});
