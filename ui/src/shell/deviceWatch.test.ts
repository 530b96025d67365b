import type { BootstrapInfo, DiagnosticEntry } from "../api/schemas";
import { deviceRecord } from "../mock/mockCamera";
import { selectionAfterRefresh, startDeviceWatch, type WatchMemory } from "./deviceWatch";
import { commandError, deferred, fakeApi } from "./testing/fakeApi";

const A = "KVZ7C3E4301A0B1C2D3";
const B = "KVZ7C3E4301A0B1C2D4";
const a = deviceRecord(A, 3);
const b = deviceRecord(B, 4);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const bootstrapOf = (devices = [a]) => ({ fixture: false, runtimeCapabilities: { preview: true, recording: true, deviceControl: true }, devices, profiles: [], diagnostics: [] }) as BootstrapInfo;
const entry = (id: string): DiagnosticEntry => ({ id, timestamp: "t", severity: "info", subsystem: "device", code: "DEVICE_CONNECTION_CHANGED", summaryKey: "logs.deviceChanged", raw: id });

function watch(api: ReturnType<typeof fakeApi>) {
  const memory: WatchMemory = { epoch: undefined, refreshGeneration: 0, diagnosticsGeneration: 0 };
  const refreshed: BootstrapInfo[] = [];
  const diagnostics: DiagnosticEntry[][] = [];
  const reports: unknown[] = [];
  const handle = startDeviceWatch({ api, memory, refreshed: (info) => refreshed.push(info), diagnostics: (list) => diagnostics.push(list), report: (error) => reports.push(error) });
  return { memory, refreshed, diagnostics, reports, stop: handle.stop };
}

describe("the device watch", () => {
  it("only remembers the first epoch; a change refreshes the devices, then reads the bootstrap", async () => {
    const epochs = ["4", "4", "5"];
    const api = fakeApi({ getDeviceChangeEpoch: vi.fn(async () => epochs.shift() ?? "5"), getPelvaronBootstrap: vi.fn(async () => bootstrapOf()) });
    const w = watch(api);
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.refreshDevices).not.toHaveBeenCalled();
    expect(w.memory.epoch).toBe("4");
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.refreshDevices).toHaveBeenCalledTimes(1);
    expect(api.refreshDevices.mock.invocationCallOrder[0]).toBeLessThan(api.getPelvaronBootstrap.mock.invocationCallOrder[0]);
    expect(w.refreshed).toEqual([bootstrapOf()]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(api.refreshDevices).toHaveBeenCalledTimes(1);
    w.stop();
  });

  it("drops a refresh that a newer one overtook", async () => {
    const first = deferred<BootstrapInfo>();
    const epochs = ["1", "2", "3"];
    const bootstraps = [first.promise, Promise.resolve(bootstrapOf([b]))];
    const api = fakeApi({ getDeviceChangeEpoch: vi.fn(async () => epochs.shift() ?? "3"), getPelvaronBootstrap: vi.fn(() => bootstraps.shift()!) });
    const w = watch(api);
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.refreshed).toEqual([bootstrapOf([b])]);
    first.resolve(bootstrapOf([a]));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.refreshed).toEqual([bootstrapOf([b])]);
    w.stop();
  });

  it("reads the log every tick and drops a list answered after a clear", async () => {
    const late = deferred<DiagnosticEntry[]>();
    const lists = [Promise.resolve([entry("one")]), late.promise];
    const api = fakeApi({ getDiagnostics: vi.fn(() => lists.shift() ?? Promise.resolve([])) });
    const w = watch(api);
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.diagnostics).toEqual([[entry("one")]]);
    w.memory.diagnosticsGeneration += 1;
    late.resolve([entry("two")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.diagnostics).toEqual([[entry("one")]]);
    w.stop();
  });

  it("reports a failed epoch read and still reads the log", async () => {
    const api = fakeApi({ getDeviceChangeEpoch: vi.fn(async () => Promise.reject(commandError("DEVICE_EPOCH_FAILED"))) });
    const w = watch(api);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.reports).toHaveLength(1);
    expect(api.getDiagnostics).toHaveBeenCalledTimes(1);
    w.stop();
  });
});

describe("the selection after a refresh", () => {
  it.each([
    ["the connected camera still listed", [a, b], A, B, { selectedDeviceId: a.id, selectedSerial: A, kept: true }],
    ["the selected camera still listed", [b, a], undefined, A, { selectedDeviceId: a.id, selectedSerial: A, kept: true }],
    ["the selected camera gone, nothing connected", [b], undefined, A, { selectedDeviceId: b.id, selectedSerial: B, kept: false }],
    ["the connected camera gone", [b], A, A, { selectedDeviceId: undefined, selectedSerial: undefined, kept: false }],
    ["no camera left", [], undefined, A, { selectedDeviceId: undefined, selectedSerial: undefined, kept: false }],
    ["a first camera plugged in", [a], undefined, undefined, { selectedDeviceId: a.id, selectedSerial: A, kept: false }],
  ])("%s", (_name, devices, connected, selected, expected) => {
    expect(selectionAfterRefresh(devices, connected, selected)).toEqual(expected);
  });
});
