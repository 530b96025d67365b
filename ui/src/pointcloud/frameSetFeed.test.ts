import { DesktopBoundaryError } from "../api/boundary";
import type { PointCloudRequest } from "../api/frameUrls";
import type { PointCloudFrame } from "../api/payloads";
import type { FrameSetMember, LiveFrameSet } from "../api/schemas";
import { frameStore } from "../live/frameStore";
import { feedFrameSets } from "./frameSetFeed";
import { CloudScheduler } from "./scheduler";
import { DEFAULT_POINT_CLOUD_SETTINGS, type PointCloudSettings } from "./settings";

const member = (streamId: number): FrameSetMember => ({ streamId, formatId: 1, width: 4, height: 2, strideBytes: 8, mediaType: "depth16le", dataSize: 16 });
const frameSet = (id: number): LiveFrameSet => ({ sessionId: "5", frameSetId: String(id), nativeTimestampUs: "0", members: [member(1), member(2), member(3)] });
const replaced = new DesktopBoundaryError({ code: "LIVE_FRAME_SET_REPLACED", severity: "warning", subsystem: "session", retryable: true, messageKey: "errors.liveSessionFailed", actionKey: null, context: {}, raw: "replaced" });

/** How long each hop of a cloud takes, in ms. */
interface Hops {
  /** The request's way to the backend, which then checks the set is still its newest. */
  toBackend: number;
  /** The cloud's computation and the reply's way back. */
  cloud: number;
  /** Preparing the points and loading them into the geometry (the request is in flight until then). */
  prepare: number;
}

/**
 * A camera at 30 fps whose sets the page learns of 2 or 9 ms after the
 * backend made them (the frame-set poll's pace), and a backend that answers
 * only for its newest set.
 */
function rig(fpsCap: PointCloudSettings["fpsCap"], hops: Hops = { toBackend: 0, cloud: 8, prepare: 0 }) {
  let newest = 0;
  const drawn: string[] = [];
  let replacedAnswers = 0;
  const after = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
  const scheduler = new CloudScheduler({
    now: () => Date.now(),
    fetch: async (request: PointCloudRequest) => {
      await after(hops.toBackend);
      if (request.frameSetId !== String(newest)) {
        replacedAnswers++;
        throw replaced;
      }
      await after(hops.cloud);
      return { frameSetId: request.frameSetId, pointCount: 0, validPointCount: 0, decimation: 2, positions: new Float32Array() } satisfies PointCloudFrame;
    },
    accept: async (cloud) => {
      await after(hops.prepare);
      drawn.push(cloud.frameSetId);
    },
    fail: (error) => {
      throw error;
    },
  });
  const stop = feedFrameSets(scheduler, { rendererReady: true, settings: { ...DEFAULT_POINT_CLOUD_SETTINGS, fpsCap } }, () => Date.now());
  const camera = async (seconds: number) => {
    for (let id = 1; id <= seconds * 30; ++id) {
      const madeAt = Math.round((id * 1000) / 30);
      await vi.advanceTimersByTimeAsync(madeAt - Date.now());
      newest = id;
      await vi.advanceTimersByTimeAsync(id % 2 === 0 ? 2 : 9);
      frameStore.publishFrameSet(frameSet(id));
      // Stream rounds publish in between; they are no news to the cloud.
      frameStore.publishStreamFrames([{ streamId: 2, frameSetId: String(id), member: member(2), sessionId: "5", token: String(id) }]);
    }
  };
  return { scheduler, drawn, replaced: () => replacedAnswers, camera, stop };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  frameStore.clearFrames();
});
afterEach(() => {
  vi.useRealTimers();
  frameStore.clearFrames();
});

describe("the frame-set feed of the cloud scheduler", () => {
  it.each([
    [15, undefined],
    [10, undefined],
    [5, undefined],
    // A cloud of 1280×800 at decimation 2: the request reaches the backend a
    // few ms late, the cloud and its reply take 20 ms and preparing it 25 ms,
    // so each request is in flight for most of its 66 ms slot.
    [15, { toBackend: 4, cloud: 20, prepare: 25 }],
  ] as const)("draws at its cap of %i while the camera replaces frame sets at 30 fps (hops %o)", async (cap, hops) => {
    const { drawn, replaced, camera, stop, scheduler } = rig(cap, hops);
    await camera(3);
    stop();
    scheduler.dispose();
    // At most one cloud per 1000 / cap ms, and nearly every slot used.
    expect(drawn.length).toBeLessThanOrEqual(cap * 3 + 1);
    expect(drawn.length).toBeGreaterThanOrEqual(Math.floor(cap * 3 * 0.9));
    expect(new Set(drawn).size).toBe(drawn.length);
    expect(replaced()).toBeLessThanOrEqual(1);
  });

  it("follows a given frame set instead of the store's", async () => {
    const asked: string[] = [];
    const scheduler = new CloudScheduler({
      now: () => Date.now(),
      fetch: (request) => (asked.push(request.frameSetId), new Promise(() => {})),
      accept: async () => {},
      fail: () => {},
    });
    frameStore.publishFrameSet(frameSet(3));
    const stop = feedFrameSets(scheduler, { rendererReady: true, settings: DEFAULT_POINT_CLOUD_SETTINGS, sessionId: "5", frameSetId: "1" }, () => Date.now());
    frameStore.publishFrameSet(frameSet(4));
    await vi.advanceTimersByTimeAsync(500);
    stop();
    scheduler.dispose();
    expect(asked).toEqual(["1"]);
  });
});
