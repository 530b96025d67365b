import { frameStore } from "../live/frameStore";
import { PAINT_LATEST_MS, paintQueue } from "../live/paintQueue";
import { startLiveRun, type LiveRun, type LiveStatus } from "./liveSession";
import { commandError, deferred, fakeApi, frameSet, streamFrame } from "./testing/fakeApi";

const REQUEST = { serial: "KVZ7C3E4301A0B1C2D3", primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 };
const RENDER = {
  options: { autoRange: true, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilter: false, spatialFilterDeltaMm: 80, holeFilling: false, holeFillingRadius: 8, holeFillingDeltaMm: 200 },
  palette: new Uint8Array(1024),
};

type Api = ReturnType<typeof fakeApi>;

function start(api: Api, wanted: number[] = [1, 2, 3]) {
  const statuses: LiveStatus[] = [];
  const reports: unknown[] = [];
  const sessionIds: (string | undefined)[] = [];
  const ranges: unknown[] = [];
  const counters = { pollRounds: 0, framesPerStream: new Map<number, number>() };
  const run: LiveRun = startLiveRun({
    api,
    request: REQUEST,
    wanted: () => wanted,
    renderOptions: () => RENDER,
    setStatus: (status) => statuses.push(status),
    setSessionId: (id) => sessionIds.push(id),
    setDepthRange: (range) => ranges.push(range),
    report: (error) => reports.push(error),
    counters,
    clock: () => Date.now(),
  });
  return { run, statuses, reports, sessionIds, ranges, counters, last: () => statuses.at(-1) };
}

/** Answers each poll from the list, then null. */
const answers = <T>(...replies: T[]) => async () => replies.shift() ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  frameStore.clearFrames();
});

afterEach(() => {
  vi.useRealTimers();
  frameStore.clearFrames();
});

describe("a live session", () => {
  it("goes starting, waiting, streaming and publishes a complete frame set", async () => {
    const api = fakeApi({ pollLiveFrameSet: vi.fn(answers(frameSet("101"))) });
    const s = start(api);
    expect(s.statuses).toEqual(["starting"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(api.startLiveSession).toHaveBeenCalledWith(REQUEST);
    expect(s.statuses.slice(0, 3)).toEqual(["starting", "waiting", "streaming"]);
    expect(s.sessionIds).toEqual(["7"]);
    expect(frameStore.frameSet()?.frameSetId).toBe("101");
    await vi.advanceTimersByTimeAsync(30);
    expect(api.pollLiveFrameSet).toHaveBeenLastCalledWith("7", "101");
    s.run.stop();
  });

  it("ignores a frame set without the right infrared: nothing published, the time-out keeps running", async () => {
    const polls = [frameSet("101")];
    const api = fakeApi({ pollLiveFrameSet: vi.fn(async () => polls.shift() ?? null) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(1500);
    polls.push(frameSet("102", [1, 2]));
    await vi.advanceTimersByTimeAsync(400);
    expect(frameStore.frameSet()?.frameSetId).toBe("101");
    expect(s.last()).toBe("streaming");
    await vi.advanceTimersByTimeAsync(200);
    expect(s.last()).toBe("timeout");
    s.run.stop();
  });

  it("times out after 2000 ms without frames and streams again with the next frame", async () => {
    const polls: ReturnType<typeof frameSet>[] = [];
    const api = fakeApi({ pollLiveFrameSet: vi.fn(async () => polls.shift() ?? null) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(1990);
    expect(s.last()).toBe("waiting");
    await vi.advanceTimersByTimeAsync(40);
    expect(s.last()).toBe("timeout");
    polls.push(frameSet("101"));
    await vi.advanceTimersByTimeAsync(20);
    expect(s.last()).toBe("streaming");
    s.run.stop();
  });

  it.each([
    ["LIVE_SESSION_REPLACED", "disconnected", 0],
    ["LIVE_SESSION_NOT_STARTED", "disconnected", 0],
    ["LIVE_FRAME_SET_REPLACED", "disconnected", 0],
    ["LIVE_SESSION_STATE_LOCK", "error", 1],
  ])("ends on a frame-set failure %s as %s with %i notices", async (code, status, notices) => {
    const api = fakeApi({ pollLiveFrameSet: vi.fn(async () => Promise.reject(commandError(code))) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.last()).toBe(status);
    expect(s.reports).toHaveLength(notices);
    expect(api.pollLiveFrameSet).toHaveBeenCalledTimes(1);
    s.run.stop();
  });

  it("reports a repeated stream failure once within 5 s and again after", async () => {
    const api = fakeApi({ pollLiveStreamFrames: vi.fn(async () => Promise.reject(commandError("LIVE_STREAM_POLL_FAILED", "usb stall"))) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(4900);
    expect(s.reports).toHaveLength(1);
    expect(api.pollLiveStreamFrames.mock.calls.length).toBeGreaterThan(100);
    await vi.advanceTimersByTimeAsync(200);
    expect(s.reports).toHaveLength(2);
    s.run.stop();
  });

  it("ends only the stream loop, silently, on a quiet stream failure", async () => {
    const api = fakeApi({ pollLiveStreamFrames: vi.fn(async () => Promise.reject(commandError("LIVE_SESSION_REPLACED"))) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(200);
    expect(api.pollLiveStreamFrames).toHaveBeenCalledTimes(1);
    expect(s.reports).toEqual([]);
    expect(api.pollLiveFrameSet.mock.calls.length).toBeGreaterThan(5);
    s.run.stop();
  });

  it("never shows a frame whose device timestamp repeats (syncFlags 2 or 3) nor a stream nobody wants", async () => {
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(answers({ sessionId: "7", frames: [streamFrame(2, "21", 2), streamFrame(3, "31", 3), streamFrame(4, "41", 0)] }, { sessionId: "7", frames: [streamFrame(2, "22", 1)] })),
    });
    const s = start(api, [2, 3]);
    await vi.advanceTimersByTimeAsync(100);
    expect([...frameStore.snapshot().streams.keys()]).toEqual([2]);
    expect(frameStore.stream(2)).toMatchObject({ token: "22", sessionId: "7" });
    expect(s.counters.pollRounds).toBe(1);
    expect(s.counters.framesPerStream.get(2)).toBe(1);
    s.run.stop();
  });

  it("keeps one depth render in flight: stream 1 is not asked meanwhile, and the render is published when it lands", async () => {
    const render = deferred<{ rgba: Uint8Array; minimumDepthMm: number; maximumDepthMm: number; autoRange: boolean }>();
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(answers({ sessionId: "7", frames: [streamFrame(1, "11"), streamFrame(2, "12")] })),
      getLiveDepthRgba: vi.fn(() => render.promise),
    });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(50);
    expect(api.getLiveDepthRgba).toHaveBeenCalledTimes(1);
    expect(api.getLiveDepthRgba).toHaveBeenCalledWith("7", 1, "11", RENDER.options, RENDER.palette, undefined);
    expect(api.pollLiveStreamFrames).toHaveBeenLastCalledWith("7", [2, 3], [1, 2, 3]);
    expect(frameStore.stream(1)).toBeUndefined();
    render.resolve({ rgba: new Uint8Array(8), minimumDepthMm: 410, maximumDepthMm: 3900, autoRange: true });
    await vi.advanceTimersByTimeAsync(20);
    expect(frameStore.stream(1)).toMatchObject({ streamId: 1, rgba: new Uint8Array(8) });
    expect(s.ranges).toEqual([{ minMm: 410, maxMm: 3900 }]);
    expect(api.pollLiveStreamFrames).toHaveBeenLastCalledWith("7", [1, 2, 3], [1, 2, 3]);
    s.run.stop();
  });

  it.each([
    ["pausing after an empty poll", false],
    ["waiting on a poll that left stream 1 out", true],
  ])("asks for stream 1 the moment the render in flight ends, while %s", async (_, pollPending) => {
    type Reply = { sessionId: string; frames: ReturnType<typeof streamFrame>[] } | null;
    const render = deferred<{ rgba: Uint8Array; minimumDepthMm: number; maximumDepthMm: number; autoRange: boolean }>();
    const held = deferred<Reply>();
    let polls = 0;
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(async (): Promise<Reply> => {
        polls += 1;
        if (polls === 1) return { sessionId: "7", frames: [streamFrame(1, "11")] };
        if (polls === 2 && pollPending) return held.promise;
        return null;
      }),
      getLiveDepthRgba: vi.fn(() => render.promise),
    });
    const s = start(api, [1]);
    await vi.advanceTimersByTimeAsync(45);
    expect(api.pollLiveStreamFrames).toHaveBeenLastCalledWith("7", [], [1]);
    const before = polls;
    render.resolve({ rgba: new Uint8Array(8), minimumDepthMm: 1, maximumDepthMm: 2, autoRange: true });
    held.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(frameStore.stream(1)).toMatchObject({ streamId: 1, rgba: new Uint8Array(8) });
    expect(polls).toBe(before + 1);
    expect(api.pollLiveStreamFrames).toHaveBeenLastCalledWith("7", [1], [1]);
    s.run.stop();
  });

  it.each([
    ["lands", true],
    ["fails", false],
  ])("holds the other panes' pictures while a depth render is in flight, until it %s", async (_, lands) => {
    const render = deferred<{ rgba: Uint8Array; minimumDepthMm: number; maximumDepthMm: number; autoRange: boolean }>();
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(answers({ sessionId: "7", frames: [streamFrame(1, "11"), streamFrame(2, "12")] })),
      getLiveDepthRgba: vi.fn(() => render.promise),
    });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(50);
    const drawn: string[] = [];
    paintQueue.submit({}, { draw: () => drawn.push("left") });
    await vi.advanceTimersByTimeAsync(PAINT_LATEST_MS - 1);
    expect(drawn).toEqual([]);
    if (lands) render.resolve({ rgba: new Uint8Array(8), minimumDepthMm: 1, maximumDepthMm: 2, autoRange: true });
    else render.reject(commandError("LIVE_RENDER_FAILED"));
    await vi.advanceTimersByTimeAsync(0);
    expect(drawn).toEqual(["left"]);
    s.run.stop();
  });

  it.each([
    ["offers each render the buffer of the render two before it", false, [undefined, undefined, undefined, 0, 1, 2]],
    ["never offers a buffer the store still shows", true, [undefined, undefined, undefined, undefined, 1, 2]],
  ])("%s", async (_, shownElsewhere, expected) => {
    let token = 10;
    const returned: ArrayBuffer[] = [];
    const offered: (ArrayBuffer | undefined)[] = [];
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(async (_id: string, asked: number[]) =>
        asked.includes(1) && token < 16 ? { sessionId: "7", frames: [streamFrame(1, String(token++))] } : null,
      ),
      getLiveDepthRgba: vi.fn(async (...args: unknown[]) => {
        const into = args[5] as ArrayBuffer | undefined;
        offered.push(into);
        // Another stream's entry holds the first render's bytes while the fourth render is asked.
        if (shownElsewhere && offered.length === 3) {
          frameStore.publishStreamFrames([{ ...frameStore.stream(1)!, streamId: 9, rgba: new Uint8Array(returned[0]) }]);
        }
        const buffer = into ?? new ArrayBuffer(8);
        returned.push(buffer);
        return { rgba: new Uint8Array(buffer), minimumDepthMm: 1, maximumDepthMm: 2, autoRange: true };
      }),
    });
    const s = start(api, [1]);
    for (let ms = 0; ms < 500 && offered.length < 6; ms += 5) await vi.advanceTimersByTimeAsync(5);
    s.run.stop();
    expect(offered.slice(0, 6).map((buffer) => (buffer === undefined ? undefined : returned.indexOf(buffer)))).toEqual(expected);
  });

  it("publishes no render that lands after the teardown", async () => {
    const render = deferred<{ rgba: Uint8Array; minimumDepthMm: number; maximumDepthMm: number; autoRange: boolean }>();
    const api = fakeApi({
      pollLiveStreamFrames: vi.fn(answers({ sessionId: "7", frames: [streamFrame(1, "11")] })),
      getLiveDepthRgba: vi.fn(() => render.promise),
    });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(50);
    s.run.stop();
    render.resolve({ rgba: new Uint8Array(8), minimumDepthMm: 1, maximumDepthMm: 2, autoRange: true });
    await vi.advanceTimersByTimeAsync(50);
    expect(frameStore.hasFrames()).toBe(false);
    expect(s.ranges).toEqual([]);
  });

  it("tears down in order: store cleared, session id gone, session stopped; no later poll", async () => {
    const api = fakeApi({ pollLiveFrameSet: vi.fn(answers(frameSet("101"))) });
    const s = start(api);
    await vi.advanceTimersByTimeAsync(50);
    expect(frameStore.hasFrames()).toBe(true);
    s.run.stop();
    expect(frameStore.hasFrames()).toBe(false);
    expect(s.sessionIds).toEqual(["7", undefined]);
    expect(api.stopLiveSession).toHaveBeenCalledWith("7");
    const polls = api.pollLiveFrameSet.mock.calls.length + api.pollLiveStreamFrames.mock.calls.length;
    await vi.advanceTimersByTimeAsync(200);
    expect(api.pollLiveFrameSet.mock.calls.length + api.pollLiveStreamFrames.mock.calls.length).toBe(polls);
  });

  it("stops a session whose start answers after the teardown, ignoring the stop's failure", async () => {
    const started = deferred<string>();
    const api = fakeApi({ startLiveSession: vi.fn(() => started.promise), stopLiveSession: vi.fn(async () => Promise.reject(commandError("LIVE_SESSION_REPLACED"))) });
    const s = start(api);
    s.run.stop();
    expect(api.stopLiveSession).not.toHaveBeenCalled();
    started.resolve("9");
    await vi.advanceTimersByTimeAsync(50);
    expect(api.stopLiveSession).toHaveBeenCalledWith("9");
    expect(api.pollLiveFrameSet).not.toHaveBeenCalled();
    expect(s.sessionIds).toEqual([undefined]);
    expect(s.reports).toEqual([]);
  });
});
