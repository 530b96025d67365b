import type { LiveSessionStatistics } from "../api/schemas";
import type { LiveStatus } from "./liveSession";
import type { Rates } from "./rates";
import { startStatisticsLoop } from "./statisticsLoop";
import { commandError, fakeApi, statistics } from "./testing/fakeApi";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function run(replies: Partial<LiveSessionStatistics>[] | { failing: string }, current = "7") {
  const queue = Array.isArray(replies) ? [...replies] : [];
  const read = Array.isArray(replies) ? async () => statistics(queue.shift() ?? {}) : async () => Promise.reject(commandError(replies.failing));
  const api = fakeApi({ getLiveSessionStatistics: vi.fn(read) });
  const counters = { pollRounds: 0, framesPerStream: new Map<number, number>() };
  const published: { statistics: LiveSessionStatistics; rates: Rates }[] = [];
  const statuses: LiveStatus[] = [];
  const reports: unknown[] = [];
  const lastWorkerError = { value: null as string | null };
  const loop = startStatisticsLoop({
    api,
    sessionId: "7",
    currentSessionId: () => current,
    counters,
    lastWorkerError,
    publish: (statistics, rates) => published.push({ statistics, rates }),
    setStatus: (status) => statuses.push(status),
    report: (error) => reports.push(error),
    clock: () => Date.now(),
  });
  return { api, loop, counters, published, statuses, reports, lastWorkerError };
}

describe("the statistics loop", () => {
  it("asks at once and then every second, and measures the three rates from two samples", async () => {
    const s = run([{ emittedFrameSets: "100" }, { emittedFrameSets: "129" }, { emittedFrameSets: "160" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.api.getLiveSessionStatistics).toHaveBeenCalledWith("7");
    expect(s.published[0].rates).toEqual({});
    s.counters.pollRounds = 31;
    s.counters.framesPerStream.set(2, 29).set(3, 30);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.published[1].rates).toEqual({ frameSetFps: "29", uiFps: "31", perStreamFps: { 2: "29", 3: "30" } });
    s.counters.pollRounds = 31 + 17;
    s.counters.framesPerStream.set(1, 5);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.published[2].rates).toEqual({ frameSetFps: "31", uiFps: "17", perStreamFps: { 1: "5", 2: "0", 3: "0" } });
    s.loop.stop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(s.api.getLiveSessionStatistics).toHaveBeenCalledTimes(3);
  });

  it("drops a reply of another session", async () => {
    const s = run([{ sessionId: "6" }], "7");
    await vi.advanceTimersByTimeAsync(0);
    expect(s.published).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.published).toHaveLength(1);
    s.loop.stop();
  });

  it("keeps the frame-set rate when the counter went down", async () => {
    const s = run([{ emittedFrameSets: "500" }, { emittedFrameSets: "20" }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.published[1].rates.frameSetFps).toBeUndefined();
    expect(s.published[1].rates.uiFps).toBe("0");
    s.loop.stop();
  });

  it("turns a new worker error into the error status and one notice; the same again makes none", async () => {
    const s = run([{ workerError: "pipeline stalled" }, { workerError: "pipeline stalled" }, { workerError: "usb reset" }]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.statuses).toEqual(["error", "error"]);
    expect(s.reports.map((error) => (error as { detail: { code: string; raw: string } }).detail)).toMatchObject([
      { code: "PROTOCOL_INVALID_RESPONSE", subsystem: "protocol", messageKey: "errors.protocolInvalidResponse", raw: "pipeline stalled" },
      { code: "PROTOCOL_INVALID_RESPONSE", raw: "usb reset" },
    ]);
    s.loop.stop();
  });

  it.each([
    ["LIVE_SESSION_STATE_LOCK", 3],
    ["LIVE_SESSION_NOT_STARTED", 0],
    ["LIVE_SESSION_REPLACED", 0],
  ])("reports every failed read (%s), not deduplicated, unless the session is gone", async (code, reports) => {
    const s = run({ failing: code });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.reports).toHaveLength(reports);
    s.loop.stop();
  });
});
