import { DesktopBoundaryError, toBoundaryError } from "../api/boundary";
import type { ExposureSettings } from "../api/schemas";
import { exposureFailure, isNotReady, isTransient } from "./failure";
import { exposureRequest, withAutoExposure } from "./exposure";
import { exposureController, type ExposureView } from "./exposureController";

const CAMERA: ExposureSettings = {
  aeEnabled: true,
  aeSetpoint: 128,
  shutterUs: 8000,
  againX100: 100,
  dgainX100: 300,
  ispgainX100: 400,
};

/** A camera whose answers the test releases one by one. */
function scriptedCamera() {
  const pending: { kind: "read" | "apply"; settings?: ExposureSettings; resolve(v: ExposureSettings): void; reject(e: unknown): void }[] = [];
  const calls = {
    read: (_serial: string) => new Promise<ExposureSettings>((resolve, reject) => pending.push({ kind: "read", resolve, reject })),
    apply: (_serial: string, settings: ExposureSettings) =>
      new Promise<ExposureSettings>((resolve, reject) => pending.push({ kind: "apply", settings, resolve, reject })),
  };
  return { calls, pending };
}

function setup(persisted: ExposureSettings | null = null) {
  const camera = scriptedCamera();
  const views: ExposureView[] = [];
  const persists: ExposureSettings[] = [];
  const controller = exposureController(camera.calls, {
    persisted: () => persisted,
    onPersist: (s) => persists.push(s),
    onChange: (v) => views.push(v),
  });
  const next = () => camera.pending.shift()!;
  const flush = () => vi.advanceTimersByTimeAsync(0);
  return { controller, camera, views, persists, next, flush, view: () => controller.view() };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("exposure timing", () => {
  it("writes once, with the last value, for three slider moves within 400 ms", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.next().resolve(CAMERA);
    await s.flush();
    for (const value of [60, 70, 80]) {
      s.controller.edit({ aeSetpoint: value });
      await vi.advanceTimersByTimeAsync(150);
    }
    expect(s.camera.pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(250);
    expect(s.camera.pending.map((p) => p.settings?.aeSetpoint)).toEqual([80]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.camera.pending).toHaveLength(1);
  });

  it("applies an edit made during an apply 150 ms after it ends, keeping the newer edit", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.next().resolve(CAMERA);
    await s.flush();
    s.controller.edit({ aeSetpoint: 60 });
    await vi.advanceTimersByTimeAsync(400);
    const first = s.next();
    s.controller.edit({ aeSetpoint: 90 });
    await vi.advanceTimersByTimeAsync(400);
    expect(s.camera.pending).toHaveLength(0);
    first.resolve({ ...CAMERA, aeSetpoint: 60 });
    await s.flush();
    expect(s.view().settings.aeSetpoint).toBe(90);
    await vi.advanceTimersByTimeAsync(149);
    expect(s.camera.pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const second = s.next();
    expect(second.settings?.aeSetpoint).toBe(90);
    second.resolve({ ...CAMERA, aeSetpoint: 90 });
    await s.flush();
    expect(s.view().status).toBe("applied");
    expect(s.persists.map((p) => p.aeSetpoint)).toEqual([60, 90]);
  });

  it("drops the answer of an older generation and reads again after a serial change", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    const stale = s.next();
    s.controller.setSerial("B2");
    const fresh = s.next();
    fresh.resolve({ ...CAMERA, shutterUs: 500 });
    stale.resolve({ ...CAMERA, shutterUs: 9999 });
    await s.flush();
    expect(s.view()).toMatchObject({ loaded: true, status: "idle" });
    expect(s.view().settings.shutterUs).toBe(500);
  });

  it("resets to the defaults, unloaded and idle, on a serial change", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.next().resolve({ ...CAMERA, aeSetpoint: 3 });
    await s.flush();
    s.controller.edit({ aeSetpoint: 77 });
    s.controller.setSerial("B2");
    expect(s.view()).toMatchObject({ loaded: false, status: "reading", message: null });
    expect(s.view().settings.aeSetpoint).toBe(50);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.camera.pending.map((p) => p.kind)).toEqual(["read"]);
  });
});

describe("apply request", () => {
  it.each([
    ["aeSetpoint", { aeSetpoint: 0 }, { aeSetpoint: 1 }],
    ["aeSetpoint", { aeSetpoint: 300.4 }, { aeSetpoint: 254 }],
    ["shutterUs", { shutterUs: 5 }, { shutterUs: 30 }],
    ["shutterUs", { shutterUs: 99999 }, { shutterUs: 28000 }],
    ["againX100", { againX100: 50 }, { againX100: 100 }],
    ["againX100", { againX100: 250 }, { againX100: 198 }],
    ["dgainX100", { dgainX100: 1 }, { dgainX100: 100 }],
    ["dgainX100", { dgainX100: 900 }, { dgainX100: 800 }],
    ["ispgainX100", { ispgainX100: 1 }, { ispgainX100: 100 }],
    ["ispgainX100", { ispgainX100: 2000 }, { ispgainX100: 1600 }],
  ])("clamps %s into range", (_field, input, expected) => {
    expect(exposureRequest({ ...CAMERA, ...input })).toMatchObject(expected);
  });

  it("pins the digital and ISP gains to 100 without auto exposure and keeps the target as it is", () => {
    expect(exposureRequest({ ...CAMERA, aeEnabled: false, aeSetpoint: 0, dgainX100: 640, ispgainX100: 1200 })).toEqual({
      ...CAMERA,
      aeEnabled: false,
      aeSetpoint: 0,
      dgainX100: 100,
      ispgainX100: 100,
    });
  });

  it("sets the target to 50 when auto exposure is switched on from 0", () => {
    expect(withAutoExposure({ ...CAMERA, aeEnabled: false, aeSetpoint: 0 }, true).aeSetpoint).toBe(50);
    expect(withAutoExposure({ ...CAMERA, aeEnabled: false, aeSetpoint: 9 }, true).aeSetpoint).toBe(9);
  });
});

const boundary = (raw: string, code = "CONTROL_APPLY_FAILED") =>
  new DesktopBoundaryError({ ...toBoundaryError(new Error(raw)).detail, code, raw });

describe("failures", () => {
  it("shows not-ready for a busy read and retries after 1, 2, 4, 5 and 5 s", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    const delays: number[] = [];
    for (let attempt = 0; attempt < 5; attempt++) {
      s.next().reject(boundary("Device Is Busy"));
      await s.flush();
      expect(s.view()).toMatchObject({ status: "error", message: { key: "exposure.notReady" } });
      let waited = 0;
      while (s.camera.pending.length === 0) {
        await vi.advanceTimersByTimeAsync(100);
        waited += 100;
      }
      delays.push(waited);
    }
    expect(delays).toEqual([1000, 2000, 4000, 5000, 5000]);
  });

  it("does not retry a failure that is not transient", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.next().reject(boundary("ISP rejected the value"));
    await s.flush();
    expect(s.view()).toMatchObject({ status: "error", message: { key: "exposure.rejected" } });
    await vi.advanceTimersByTimeAsync(20000);
    expect(s.camera.pending).toHaveLength(0);
  });

  it.each([
    ["Device Is Busy", { key: "exposure.notReady" }, true, true],
    ["the device is busy.", { key: "exposure.notReady" }, true, true],
    ["device is busybox", { text: "DesktopBoundaryError: device is busybox" }, false, false],
    ["camera not ready for runtime exposure control", { key: "exposure.notReady" }, true, true],
    ["no such device", { text: "DesktopBoundaryError: no such device" }, false, true],
    ["device 3-2 not found", { text: "DesktopBoundaryError: device 3-2 not found" }, false, true],
    ["vendor-control request timed out", { text: "DesktopBoundaryError: vendor-control request timed out" }, false, true],
    ["vendor-control write: Broken Pipe", { text: "DesktopBoundaryError: vendor-control write: Broken Pipe" }, false, true],
    ["ISP rejected", { key: "exposure.rejected" }, false, false],
    ["value out of range", { key: "exposure.rejected" }, false, false],
    ["firmware does not expose exposure", { key: "exposure.unsupported" }, false, false],
    ["operation not implemented", { key: "exposure.unsupported" }, false, false],
    ["no Depth16 profile", { key: "exposure.noDepthProfile" }, false, false],
    ["NO DEPTH16 PROFILE found", { key: "exposure.noDepthProfile" }, false, false],
    ["anything else", { text: "DesktopBoundaryError: anything else" }, false, false],
  ])("classifies %j", (raw, text, notReady, transient) => {
    expect(exposureFailure(boundary(raw))).toEqual(text);
    expect(isNotReady(boundary(raw))).toBe(notReady);
    expect(isTransient(boundary(raw))).toBe(transient);
  });

  it("reads the code CONTROL_UNAVAILABLE as unavailable", () => {
    expect(exposureFailure(boundary("device A1 is not connected", "CONTROL_UNAVAILABLE"))).toEqual({
      key: "exposure.unavailable",
    });
  });

  it("retries an apply the camera was not ready for and drops an apply it refused", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.next().resolve(CAMERA);
    await s.flush();
    s.controller.edit({ aeSetpoint: 60 });
    await vi.advanceTimersByTimeAsync(400);
    s.next().reject(boundary("device is busy"));
    await s.flush();
    await vi.advanceTimersByTimeAsync(1000);
    const retried = s.next();
    expect(retried.settings?.aeSetpoint).toBe(60);
    retried.reject(boundary("ISP rejected"));
    await s.flush();
    await vi.advanceTimersByTimeAsync(10000);
    expect(s.camera.pending).toHaveLength(0);
    expect(s.view().message).toEqual({ key: "exposure.rejected" });
  });
});

describe("restore", () => {
  it("applies the stored exposure after the first read of a serial when a field differs, once per serial", async () => {
    const stored = { ...CAMERA, aeSetpoint: 42 };
    const s = setup(stored);
    s.controller.setSerial("A1");
    s.next().resolve(CAMERA);
    await s.flush();
    await vi.advanceTimersByTimeAsync(400);
    const write = s.next();
    expect(write.settings).toEqual(exposureRequest(stored));
    write.resolve(stored);
    await s.flush();
    s.controller.setSerial("B2");
    s.next().resolve({ ...CAMERA, aeSetpoint: 9 });
    await vi.advanceTimersByTimeAsync(400);
    s.next().resolve(stored);
    await s.flush();
    s.controller.setSerial("A1");
    s.next().resolve(CAMERA);
    await s.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.camera.pending).toHaveLength(0);
  });

  it("writes nothing when the camera already holds the stored exposure", async () => {
    const s = setup({ ...CAMERA });
    s.controller.setSerial("A1");
    s.next().resolve({ ...CAMERA, clamped: false });
    await s.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.camera.pending).toHaveLength(0);
  });
});
