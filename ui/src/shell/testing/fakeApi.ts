// A fake of the shell's backend calls for unit tests: every method a vi.fn
// with a harmless default, replaced per test.
import { vi, type Mock } from "vitest";
import { DesktopBoundaryError } from "../../api/boundary";
import { EMPTY_BOOTSTRAP } from "../../api/fixture";
import type { LiveFrameSet, LiveSessionStatistics, StreamFrame } from "../../api/schemas";
import type { ShellApi } from "../shellApi";

export type FakeApi = { [K in keyof ShellApi]: Mock<ShellApi[K]> };

export function fakeApi(overrides: Partial<Record<keyof ShellApi, unknown>> = {}): FakeApi {
  const api = {
    getPelvaronBootstrap: vi.fn(async () => EMPTY_BOOTSTRAP),
    refreshDevices: vi.fn(async () => []),
    getDeviceChangeEpoch: vi.fn(async () => "1"),
    getDiagnostics: vi.fn(async () => []),
    clearDiagnostics: vi.fn(async () => {}),
    chooseDiagnosticsExport: vi.fn(async () => {}),
    listStationSerialPorts: vi.fn(async () => ({ ok: true, result: { configPath: "", currentPort: "", ports: [], note: null } })),
    loadStationConfig: vi.fn(async () => ({ ok: true, result: null })),
    startLiveSession: vi.fn(async () => "7"),
    stopLiveSession: vi.fn(async () => {}),
    pollLiveFrameSet: vi.fn(async () => null),
    pollLiveStreamFrames: vi.fn(async () => null),
    getLiveDepthRgba: vi.fn(async () => ({ rgba: new Uint8Array(4), minimumDepthMm: 300, maximumDepthMm: 3000, autoRange: true })),
    getLiveSessionStatistics: vi.fn(async (sessionId: string) => statistics({ sessionId })),
    ...overrides,
  };
  return api as unknown as FakeApi;
}

export function commandError(code: string, raw = `${code} happened`): DesktopBoundaryError {
  return new DesktopBoundaryError({
    code,
    severity: "error",
    subsystem: "session",
    retryable: false,
    messageKey: "errors.streamFailed",
    actionKey: null,
    context: {},
    raw,
  });
}

const member = (streamId: number) => ({
  streamId,
  formatId: streamId === 1 ? 1 : 2,
  width: 640,
  height: 400,
  strideBytes: streamId === 1 ? 1280 : 0,
  mediaType: streamId === 1 ? ("depth16le" as const) : ("image/jpeg" as const),
  dataSize: 100,
});

export function frameSet(frameSetId: string, streams = [1, 2, 3], sessionId = "7"): LiveFrameSet {
  return { sessionId, frameSetId, nativeTimestampUs: "0", members: streams.map(member) };
}

export function streamFrame(streamId: number, token: string, syncFlags = 0): StreamFrame {
  return { ...member(streamId), frameSetId: "100", nativeSequence: 1, deviceTimestampUs: "0", syncFlags, token };
}

export function statistics(fields: Partial<LiveSessionStatistics> = {}): LiveSessionStatistics {
  return {
    sessionId: "7",
    emittedFrameSets: "0",
    rejectedMetadata: "0",
    rejectedRepeated: "0",
    rejectedDuplicate: "0",
    droppedOverflow: "0",
    droppedIncomplete: "0",
    consumerReplaced: "0",
    streamReplaced: "0",
    streamFrames: "0",
    streamGateHeld: "0",
    streamGateOverwritten: "0",
    streamPairs: "0",
    workerRounds: "0",
    workerFrames: "0",
    workerError: null,
    ...fields,
  };
}

/** A promise settled by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
