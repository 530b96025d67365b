import { act } from "react";
import "../i18n/i18n";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import type { UploadProgress } from "../api/schemas";
import { deviceRecord } from "../mock/mockCamera";
import { useReactHost } from "../testHost";
import { DeviceInfoPanel } from "./DeviceInfoPanel";
import type { DeviceInfoCalls } from "./deviceInfoController";
import { ExposurePanel } from "./ExposurePanel";


const reactHost = useReactHost();
const $ = <T extends Element = HTMLElement>(selector: string) => reactHost.element.querySelector<T>(selector);
const buttons = () => [...reactHost.element.querySelectorAll<HTMLButtonElement>("button")];
const named = (text: string) => buttons().find((b) => b.textContent === text || b.getAttribute("aria-label") === text)!;
const fact = (label: string) => $(`[data-fact='${label}'] dd`)!.textContent;
const SERIAL = "KVZ7C3E4301A0B1C2D3";

afterEach(() => removeBridge());

function scripted() {
  const queries: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  let progress: (p: UploadProgress) => void = () => {};
  let finish: () => void = () => {};
  const calls: DeviceInfoCalls = {
    query: () => new Promise((resolve, reject) => queries.push({ resolve, reject })),
    choosePackage: async () => "/tmp/update.tar.gz",
    upload: (_kind, _serial, _path, onProgress) => {
      progress = onProgress;
      return new Promise((resolve) => (finish = () => resolve(null)));
    },
  };
  return { calls, queries, progress: (p: UploadProgress) => act(async () => progress(p)), finish: () => act(async () => finish()) };
}

describe("device information panel", () => {
  it("reads, then shows the facts, unreported ones and the formatted calibration time", async () => {
    const s = scripted();
    await reactHost.render(<DeviceInfoPanel device={{ ...deviceRecord(SERIAL, 3), firmware: null }} calls={s.calls} />);
    expect([fact("Firmware"), fact("Calibration time")]).toEqual(["Reading device information…", "Reading device information…"]);
    expect(named("Refresh").disabled).toBe(true);
    await act(async () => s.queries.shift()!.resolve({ firmwareVersion: null, calibrationMtime: null }));
    expect([fact("Firmware"), fact("Calibration time")]).toEqual(["Not reported", "Not reported"]);
    await act(async () => named("Refresh").click());
    await act(async () => s.queries.shift()!.reject("failed to read device info: no file-service interface"));
    expect($("[role=status]")!.textContent).toBe(
      "failed to read device info no file-service interface This camera's firmware offers no USB file service, so it cannot be updated over USB.",
    );
  });

  it("disables refresh and both buttons during an update and offers close only at the end", async () => {
    vi.useFakeTimers();
    try {
      const s = scripted();
      await reactHost.render(<DeviceInfoPanel device={deviceRecord(SERIAL, 3)} calls={s.calls} onReconnect={() => true} />);
      await act(async () => s.queries.shift()!.resolve({ firmwareVersion: "1.4.2", calibrationMtime: 1 }));
      await act(async () => named("Update firmware").click());
      await s.progress({ sentBytes: 1, totalBytes: 2 });
      expect($(".toast-percent")!.textContent).toBe("50%");
      const locked = () => ["Refresh", "Update firmware", "Update calibration"].map((n) => named(n).disabled);
      expect(locked()).toEqual([true, true, true]);
      expect(named("Close")).toBeUndefined();
      await s.finish();
      expect($(".update-toast")!.getAttribute("data-phase")).toBe("waiting");
      expect(locked()).toEqual([true, true, true]);
      await act(async () => vi.advanceTimersByTimeAsync(1500));
      await act(async () => s.queries.shift()!.resolve({ firmwareVersion: "1.5.0", calibrationMtime: 1 }));
      expect($(".update-toast")!.getAttribute("data-phase")).toBe("success");
      expect(locked()).toEqual([false, false, false]);
      await act(async () => named("Close").click());
      expect($(".update-toast")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("unlocks the logs on the tenth quick click on the serial row", async () => {
    const unlocked = vi.fn();
    await reactHost.render(<DeviceInfoPanel device={deviceRecord(SERIAL, 3)} calls={scripted().calls} onUnlockLogs={unlocked} />);
    const row = $("[data-fact='Serial number']")!;
    for (let i = 0; i < 9; i++) await act(async () => row.click());
    expect(unlocked).not.toHaveBeenCalled();
    await act(async () => row.click());
    expect(unlocked).toHaveBeenCalledTimes(1);
  });
});

describe("exposure panel", () => {
  it("keeps its controls disabled until the first read and writes an edit once", async () => {
    vi.useFakeTimers();
    try {
      installScriptedBridge();
      let answer: (v: unknown) => void = () => {};
      const applied: unknown[] = [];
      const calls = {
        read: () => new Promise<never>((resolve) => (answer = resolve as (v: unknown) => void)),
        apply: async (_serial: string, settings: never) => {
          applied.push(settings);
          return settings;
        },
      };
      const persisted = vi.fn();
      await reactHost.render(<ExposurePanel serial={SERIAL} persisted={null} onPersist={persisted} calls={calls} />);
      const slider = () => $<HTMLInputElement>("input[type=range]")!;
      expect(slider().disabled).toBe(true);
      await act(async () => answer({ aeEnabled: true, aeSetpoint: 100, shutterUs: 8000, againX100: 100, dgainX100: 100, ispgainX100: 100 }));
      expect(slider().disabled).toBe(false);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      for (const value of ["110", "120"]) {
        await act(async () => {
          setter.call(slider(), value);
          slider().dispatchEvent(new Event("input", { bubbles: true }));
        });
      }
      await act(async () => vi.advanceTimersByTimeAsync(400));
      expect(applied).toHaveLength(1);
      expect(applied[0]).toMatchObject({ aeSetpoint: 120 });
      expect(persisted).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
