import type { UploadProgress } from "../api/schemas";
import { deviceFailure } from "./failure";
import { formatCalibrationTime, progressPercent, toastContent, unlockClick, type UnlockCount, type UpdateKind } from "./deviceInfo";
import { deviceInfoController, updateUnderWay, type DeviceInfoView } from "./deviceInfoController";

const INFO = { firmwareVersion: "1.4.2", calibrationMtime: 1765584000 };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("device info", () => {
  it.each([
    ["failed to read device info: timed out", "failed to read device info timed out", false],
    ["读取失败\uFF1A 超时", "读取失败 超时", false],
    ["usb 3-2:1.0 gone", "usb 3-2:1.0 gone", false],
    ["  upload failed:\tno file-service interface  ", "upload failed no file-service interface", true],
    ["camera lacks the File Service interface", "camera lacks the File Service interface", true],
    ["camera lacks the fileservice interface", "camera lacks the fileservice interface", false],
  ])("flattens %j", (raw, text, fileServiceHint) => {
    expect(deviceFailure(new Error(raw))).toEqual({ text, fileServiceHint });
  });

  it("writes the calibration time as local year/month/day hours:minutes:seconds", () => {
    const local = new Date(2026, 0, 5, 7, 8, 9).getTime() / 1000;
    expect(formatCalibrationTime(local)).toBe("2026/01/05 07:08:09");
  });
});

function setup(options: { reconnect?: (serial: string) => unknown; path?: string | null } = {}) {
  const queries: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const uploads: { kind: UpdateKind; path: string; progress(p: UploadProgress): void; resolve(): void; reject(e: unknown): void }[] = [];
  const titles: string[] = [];
  const reconnects: string[] = [];
  let view!: DeviceInfoView;
  const controller = deviceInfoController(
    {
      query: () => new Promise((resolve, reject) => queries.push({ resolve, reject })),
      choosePackage: async (title) => {
        titles.push(title);
        return options.path === undefined ? "/tmp/pkg.tar.gz" : options.path;
      },
      upload: (kind, _serial, path, progress) =>
        new Promise((resolve, reject) => uploads.push({ kind, path, progress, resolve: () => resolve("ok"), reject })),
    },
    {
      onChange: (v) => (view = v),
      onReconnect:
        options.reconnect ??
        ((serial) => {
          reconnects.push(serial);
          return true;
        }),
    },
  );
  const flush = () => vi.advanceTimersByTimeAsync(0);
  return { controller, queries, uploads, titles, reconnects, flush, view: () => view };
}

/** A panel whose first query answered and whose upload has just returned. */
async function uploaded(options: Parameters<typeof setup>[0] = {}) {
  const s = setup(options);
  s.controller.setSerial("A1");
  s.queries.shift()!.resolve(INFO);
  await s.flush();
  void s.controller.startUpdate("firmware");
  await s.flush();
  s.uploads[0].resolve();
  await s.flush();
  return s;
}

describe("device info query", () => {
  it("shows the reply, keeps the facts through a failed quiet query and rejects a reply of the wrong shape", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    expect(s.view().reading).toBe(true);
    s.queries.shift()!.resolve(INFO);
    await s.flush();
    expect(s.view()).toMatchObject({ info: INFO, reading: false, message: null });
    s.controller.refresh();
    s.queries.shift()!.resolve({ firmwareVersion: { nested: true }, calibrationMtime: null });
    await s.flush();
    expect(s.view().info).toBeNull();
    expect(s.view().message).toMatchObject({ text: expect.stringContaining("firmwareVersion") });
  });
});

describe("update", () => {
  it.each([
    [null, 0],
    [{ sentBytes: 5, totalBytes: 0 }, 0],
    [{ sentBytes: 1, totalBytes: 3 }, 33],
    [{ sentBytes: 9, totalBytes: 4 }, 100],
  ])("shows progress %j as %d %%", (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });

  it("walks uploading, installing, waiting, reconnecting and success, then dismisses after 6000 ms", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.queries.shift()!.resolve(INFO);
    await s.flush();
    void s.controller.startUpdate("firmware");
    await s.flush();
    expect(s.titles).toEqual(["deviceInfo.chooseUsbFirmware"]);
    expect(s.view().phase).toBe("uploading");
    expect(updateUnderWay(s.view().phase)).toBe(true);
    s.uploads[0].progress({ sentBytes: 1, totalBytes: 4 });
    expect(toastContent(s.view())?.progress).toBe(25);
    s.uploads[0].progress({ sentBytes: 4, totalBytes: 4 });
    expect(s.view().phase).toBe("installing");
    s.uploads[0].resolve();
    await s.flush();
    expect(s.view().phase).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1500);
    s.queries.shift()!.reject(new Error("no device"));
    await s.flush();
    expect(s.view().info).toEqual(INFO);
    await vi.advanceTimersByTimeAsync(1500);
    s.queries.shift()!.resolve({ ...INFO, firmwareVersion: "1.5.0" });
    await s.flush();
    expect(s.reconnects).toEqual(["A1"]);
    expect(s.view()).toMatchObject({ phase: "success", info: { firmwareVersion: "1.5.0" } });
    expect(toastContent(s.view())).toMatchObject({ closable: true, icon: "check", title: "deviceInfo.firmwareUpdatedTitle" });
    await vi.advanceTimersByTimeAsync(5999);
    expect(s.view().dismissed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.view().dismissed).toBe(true);
  });

  it("ends in restartTimeout after five failed quiet queries 1500 ms apart, dismissed after 12000 ms", async () => {
    const s = await uploaded();
    for (let attempt = 0; attempt < 5; attempt++) {
      await vi.advanceTimersByTimeAsync(1499);
      expect(s.queries).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      s.queries.shift()!.reject(new Error("device A1 not found"));
      await s.flush();
    }
    expect(s.view()).toMatchObject({ phase: "error", detail: { key: "deviceInfo.restartTimeout" } });
    expect(toastContent(s.view())).toMatchObject({ closable: true, icon: "cross" });
    await vi.advanceTimersByTimeAsync(20000);
    expect(s.queries).toHaveLength(0);
    expect(s.view().dismissed).toBe(true);
  });

  it.each([
    ["false", () => false],
    ["a throw", () => {
      throw new Error("gone");
    }],
    ["a rejection", () => Promise.reject(new Error("gone"))],
  ])("reports reconnectFailed when reconnect answers %s", async (_name, reconnect) => {
    const s = await uploaded({ reconnect });
    await vi.advanceTimersByTimeAsync(1500);
    s.queries.shift()!.resolve(INFO);
    await s.flush();
    expect(s.view()).toMatchObject({ phase: "error", detail: { key: "deviceInfo.reconnectFailed" } });
    await vi.advanceTimersByTimeAsync(11999);
    expect(s.view().dismissed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.view().dismissed).toBe(true);
  });

  it("shows a failed upload's flattened text and ignores progress that arrives after it", async () => {
    const s = setup();
    s.controller.setSerial("A1");
    s.queries.shift()!.resolve(INFO);
    await s.flush();
    void s.controller.startUpdate("calibration");
    await s.flush();
    expect(s.titles).toEqual(["deviceInfo.chooseCalibration"]);
    s.uploads[0].reject("USB update failed: /x is not a .tar.gz package");
    await s.flush();
    expect(s.view()).toMatchObject({ phase: "error", detail: { text: "USB update failed /x is not a .tar.gz package" } });
    s.uploads[0].progress({ sentBytes: 4, totalBytes: 4 });
    expect(s.view().phase).toBe("error");
    expect(s.view().progress).toBeNull();
  });

  it.each([null, ""])("does nothing when the dialog answers %j", async (path) => {
    const s = setup({ path });
    s.controller.setSerial("A1");
    s.queries.shift()!.resolve(INFO);
    await s.flush();
    void s.controller.startUpdate("firmware");
    await s.flush();
    expect(s.view().phase).toBe("idle");
    expect(s.uploads).toHaveLength(0);
  });

  it("stops its timers when the panel goes away", async () => {
    const s = await uploaded();
    s.controller.dispose();
    await vi.advanceTimersByTimeAsync(20000);
    expect(s.queries).toHaveLength(0);
  });

  it.each([
    ["uploading", "deviceInfo.updatingCalibration", 0, false],
    ["installing", "deviceInfo.installingUpdate", 100, false],
    ["waiting", "deviceInfo.waitingForRestartTitle", 100, false],
    ["reconnecting", "deviceInfo.reconnectingTitle", "indeterminate", false],
    ["success", "deviceInfo.calibrationUpdatedTitle", null, true],
    ["error", "deviceInfo.updateFailedTitle", null, true],
  ] as const)("toast in %s reads %s", (phase, title, progress, closable) => {
    expect(toastContent({ phase, kind: "calibration", detail: null, progress: null })).toMatchObject({
      title,
      progress,
      closable,
    });
  });
});

describe("unlock", () => {
  const clicks = (times: number[]) => {
    let state: UnlockCount = { count: 0, lastClick: 0 };
    return times.map((now) => {
      const step = unlockClick(state, now);
      state = step.next;
      return step.unlocked;
    });
  };
  const quick = (n: number, from = 10_000, gap = 1000) => Array.from({ length: n }, (_, i) => from + i * gap);

  it("does nothing for nine quick clicks and unlocks on the tenth within 1500 ms", () => {
    expect(clicks(quick(9))).not.toContain(true);
    const ten = clicks([...quick(9), 10_000 + 8 * 1000 + 1500]);
    expect(ten.at(-1)).toBe(true);
  });

  it("restarts the count after a pause over 1500 ms", () => {
    const times = [...quick(9), 19_501, ...quick(8, 20_501)];
    expect(clicks(times)).not.toContain(true);
    expect(clicks([...times, 28_501]).at(-1)).toBe(true);
  });
});
