import type { PointCloudRequest } from "../api/frameUrls";
import type { PointCloudFrame } from "../api/payloads";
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
