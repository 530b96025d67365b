import type { PointCloudRequest } from "../api/frameUrls";
import type { PointCloudFrame } from "../api/payloads";
import type { LiveFrameSet } from "../api/schemas";
import { frameStore } from "../live/frameStore";
import { feedFrameSets } from "./frameSetFeed";
import { CloudScheduler, type SchedulerInput } from "./scheduler";
import { DEFAULT_POINT_CLOUD_SETTINGS, type PointCloudSettings } from "./settings";

const replaced = { code: "LIVE_FRAME_SET_REPLACED", severity: "warning", subsystem: "session", retryable: true, messageKey: "errors.liveSessionFailed", actionKey: null, context: {}, raw: "replaced" };
const refused = { ...replaced, code: "POINT_CLOUD_PROCESS_FAILED", subsystem: "pointCloud", raw: "refused" };

function rig(overrides: Partial<PointCloudSettings> = {}) {
  const starts: { at: number; request: PointCloudRequest; settle(outcome: "ok" | unknown): Promise<void> }[] = [];
  const accepted: string[] = [];
  const failed: string[] = [];
  const scheduler = new CloudScheduler({
    now: () => Date.now(),
    fetch: (request) =>
      new Promise<PointCloudFrame>((resolve, reject) => {
        starts.push({
          at: Date.now(),
          request,
          settle: async (outcome) => {
            if (outcome === "ok") resolve({ frameSetId: request.frameSetId, pointCount: 0, validPointCount: 0, decimation: 2, positions: new Float32Array() });
            else reject(outcome);
            await vi.advanceTimersByTimeAsync(0);
          },
        });
      }),
    accept: async (cloud) => void accepted.push(cloud.frameSetId),
    fail: (error) => void failed.push(error.detail.code),
  });
  const input = (fields: Partial<SchedulerInput> = {}): SchedulerInput => ({
    rendererReady: true,
    sessionId: "5",
    frameSetId: "100",
    settings: { ...DEFAULT_POINT_CLOUD_SETTINGS, ...overrides },
    ...fields,
  });
  return { scheduler, starts, accepted, failed, input };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("the cloud request scheduler", () => {
  it("spaces request starts by 1000 / fpsCap ms, keeps one in flight and asks again when another was wanted", async () => {
    const { scheduler, starts, input } = rig({ fpsCap: 10 });
    scheduler.update(input());
    scheduler.update(input({ frameSetId: "101" }));
    expect(starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30);
    await starts[0].settle("ok");
    expect(starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(69);
    expect(starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts.map((start) => [start.at, start.request.frameSetId])).toEqual([[0, "100"], [100, "101"]]);
  });

  it("makes no request while paused; a single frame fetches exactly one, and one more each press", async () => {
    const { scheduler, starts, input } = rig();
    scheduler.setPaused(true);
    scheduler.update(input());
    await vi.advanceTimersByTimeAsync(500);
    expect(starts).toHaveLength(0);
    scheduler.singleFrame();
    expect(starts).toHaveLength(1);
    await starts[0].settle("ok");
    scheduler.update(input({ frameSetId: "101" }));
    await vi.advanceTimersByTimeAsync(500);
    expect(starts).toHaveLength(1);
    // A single frame bypasses the cap: two starts within one 100 ms period.
    scheduler.singleFrame();
    await starts[1].settle("ok");
    scheduler.singleFrame();
    expect(starts.map((start) => start.at)).toEqual([500, 1000, 1000]);
  });

  it("drops an answer under an old key and reports failures other than a replaced frame set", async () => {
    const { scheduler, starts, accepted, failed, input } = rig();
    scheduler.update(input());
    scheduler.update(input({ settings: { ...DEFAULT_POINT_CLOUD_SETTINGS, decimation: 4 } }));
    await starts[0].settle("ok");
    expect(accepted).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    await starts[1].settle(replaced);
    scheduler.update(input({ frameSetId: "102", settings: { ...DEFAULT_POINT_CLOUD_SETTINGS, decimation: 4 } }));
    await vi.advanceTimersByTimeAsync(100);
    await starts[2].settle(refused);
    expect(failed).toEqual(["POINT_CLOUD_PROCESS_FAILED"]);
  });

  it.each([
    ["an invalid clip range", { settings: { ...DEFAULT_POINT_CLOUD_SETTINGS, minimumDepthMm: 3000, maximumDepthMm: 300 } }],
    ["no renderer", { rendererReady: false }],
    ["no session", { sessionId: null }],
    ["no frame set", { frameSetId: null }],
  ])("makes no request with %s", async (_name, fields) => {
    const { scheduler, starts, input } = rig();
    scheduler.update(input(fields as Partial<SchedulerInput>));
    scheduler.singleFrame();
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts).toHaveLength(0);
    expect(scheduler.currentKey()).toBeNull();
  });
});

// The scheduler as the view drives it: each published frame set through the
// feed, a new feed on each settings change, pause and resume from the toolbar.
describe("the cloud request scheduler fed by the frame store", () => {
  const frameSet = (id: number): LiveFrameSet => ({ sessionId: "5", frameSetId: String(id), nativeTimestampUs: "0", members: [] });
  type Step = (view: { publish(id: number): void; settings(change: Partial<PointCloudSettings>): void; pause(): void; resume(): void }) => void;

  beforeEach(() => frameStore.clearFrames());
  afterEach(() => frameStore.clearFrames());

  async function drive(fpsCap: PointCloudSettings["fpsCap"], steps: [at: number, step: Step][]): Promise<string[]> {
    const asked: string[] = [];
    const scheduler = new CloudScheduler({
      now: () => Date.now(),
      fetch: (request) => {
        asked.push(`${Date.now()} ${request.frameSetId} d${request.decimation} ${request.minimumDepthMm}-${request.maximumDepthMm}`);
        return new Promise((resolve) =>
          setTimeout(() => resolve({ frameSetId: request.frameSetId, pointCount: 0, validPointCount: 0, decimation: request.decimation as PointCloudFrame["decimation"], positions: new Float32Array() }), 5),
        );
      },
      accept: async () => {},
      fail: () => {},
    });
    let settings: PointCloudSettings = { ...DEFAULT_POINT_CLOUD_SETTINGS, fpsCap };
    let stop = feedFrameSets(scheduler, { rendererReady: true, settings }, () => Date.now());
    const view = {
      publish: (id: number) => frameStore.publishFrameSet(frameSet(id)),
      settings: (change: Partial<PointCloudSettings>) => {
        stop();
        settings = { ...settings, ...change };
        stop = feedFrameSets(scheduler, { rendererReady: true, settings }, () => Date.now());
      },
      pause: () => scheduler.setPaused(true),
      resume: () => scheduler.setPaused(false),
    };
    for (const [at, step] of steps) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      step(view);
    }
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    scheduler.dispose();
    return asked;
  }

  // A stalled camera, an ended acquisition or the frame-rate cap leave the
  // newest set older than the streaming path's 20 ms: what the user changed
  // is still shown, from that set.
  it.each([
    ["a decimation change made while paused, on resume", 10, [[0, (v) => v.publish(1)], [100, (v) => v.pause()], [200, (v) => v.settings({ decimation: 4 })], [300, (v) => v.resume()]], ["0 1 d2 300-3000", "300 1 d4 300-3000"]],
    ["a resume", 10, [[0, (v) => v.publish(1)], [100, (v) => v.pause()], [300, (v) => v.resume()]], ["0 1 d2 300-3000", "300 1 d2 300-3000"]],
    ["a decimation change within the frame-rate cap", 5, [[0, (v) => v.publish(1)], [50, (v) => v.settings({ decimation: 4 })]], ["0 1 d2 300-3000", "200 1 d4 300-3000"]],
    ["a clip change within the frame-rate cap", 5, [[0, (v) => v.publish(1)], [50, (v) => v.settings({ minimumDepthMm: 500 })]], ["0 1 d2 300-3000", "200 1 d2 500-3000"]],
    ["a clip change while paused, on resume", 15, [[0, (v) => v.publish(1)], [10, (v) => v.pause()], [20, (v) => v.settings({ maximumDepthMm: 2000 })], [500, (v) => v.resume()]], ["0 1 d2 300-3000", "500 1 d2 300-2000"]],
    // The streaming path: the cap's timer finds a set 70 ms old and waits for the next one.
    ["a stream of new frame sets", 10, [[0, (v) => v.publish(1)], [30, (v) => v.publish(2)], [130, (v) => v.publish(3)]], ["0 1 d2 300-3000", "130 3 d2 300-3000"]],
  ] as [string, PointCloudSettings["fpsCap"], [number, Step][], string[]][])("asks for the clouds that %s calls for", async (_name, fpsCap, steps, asked) => {
    expect(await drive(fpsCap, steps)).toEqual(asked);
  });
});
