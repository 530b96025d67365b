import { DesktopBoundaryError } from "./boundary";
import { setPageBridge } from "./bridge";
import { desktopApi } from "./desktopApi";
import { forgetLiveRoad, liveRoad } from "./liveRoad";
import { DEFAULT_SERIAL, MockBackend } from "../mock/mockBackend";
import { createInProcessBridge, frameFetch } from "../mock/mockBridge";
import { greyPalette } from "../mock/syntheticScene";

const START = { serial: DEFAULT_SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 };
const RENDER = { autoRange: true, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilter: false, spatialFilterDeltaMm: 0, holeFilling: false, holeFillingRadius: 0, holeFillingDeltaMm: 0 };

type Road = { sharedMemory?: boolean; scheme: boolean };
const SHARED: Road = { sharedMemory: true, scheme: true };
const SCHEME: Road = { sharedMemory: false, scheme: true };

let clock = 0;
let backend: MockBackend;
const realFetch = globalThis.fetch;
let fetched: string[];

function connect(road: Road) {
  forgetLiveRoad();
  backend = new MockBackend({ now: () => clock });
  const frames = frameFetch(backend);
  globalThis.fetch = (input, init) => {
    fetched.push(String(input));
    return frames(input, init);
  };
  const bridge = createInProcessBridge(backend, undefined, { sharedMemory: road.sharedMemory });
  if (!road.scheme) delete (bridge as Partial<typeof bridge>).fileSourceUrl;
  setPageBridge(bridge);
  const invoke = vi.spyOn(bridge, "invoke");
  return { bridge, commands: () => invoke.mock.calls.map(([command]) => command), offered: (command: string) => invoke.mock.calls.filter(([name]) => name === command).map((call) => call[2]) };
}

beforeEach(() => {
  clock = 0;
  fetched = [];
});
afterEach(() => {
  setPageBridge(null);
  forgetLiveRoad();
  globalThis.fetch = realFetch;
});

async function failure(promise: Promise<unknown>) {
  const error = await promise.then(() => null, (rejection: unknown) => rejection);
  expect(error).toBeInstanceOf(DesktopBoundaryError);
  const { code, subsystem, raw } = (error as DesktopBoundaryError).detail;
  return { code, subsystem, raw };
}

// Renders and clouds of a 1280×800 frame take a while in jsdom on a loaded machine.

describe("the road of large live payloads", () => {
  it.each([
    ["shared memory", SHARED, "command"],
    ["no shared memory, file-source conversion", SCHEME, "scheme"],
    ["a bridge that cannot tell, with file-source conversion", { scheme: true }, "scheme"],
    ["neither", { sharedMemory: false, scheme: false }, "command"],
  ] as const)("%s → %s, asked once per session", async (_name, road, expected) => {
    const { bridge } = connect(road);
    const asks = bridge.byteReplyTransport ? vi.spyOn(bridge, "byteReplyTransport") : null;
    expect(await liveRoad("7")).toBe(expected);
    expect(await liveRoad("7")).toBe(expected);
    expect(asks?.mock.calls.length ?? 1).toBe(1);
    await liveRoad("8");
    expect(asks?.mock.calls.length ?? 2).toBe(2);
  });

  it("takes the command with shared memory and the scheme without, rendering the same bytes", async () => {
    const renders: Uint8Array[] = [];
    const clouds: Float32Array[] = [];
    for (const road of [SHARED, SCHEME]) {
      const { commands, offered } = connect(road);
      fetched = [];
      clock = 0;
      const sessionId = await desktopApi.startLiveSession(START);
      clock = 100;
      const frameSet = (await desktopApi.pollLiveFrameSet(sessionId))!;
      const depth = (await desktopApi.pollLiveStreamFrames(sessionId, [1], [1]))!.frames[0];
      renders.push((await desktopApi.getLiveDepthRgba(sessionId, 1, depth.token, RENDER, greyPalette())).rgba);
      // A buffer offered for the reply goes with the command; the scheme has no use for it.
      const into = new ArrayBuffer(4);
      const cloud = await desktopApi.getLivePointCloud({ sessionId, frameSetId: frameSet.frameSetId, decimation: 8, minimumDepthMm: 200, maximumDepthMm: 5000 }, into);
      clouds.push(cloud.positions);
      expect(offered("get_live_point_cloud")).toEqual(road === SHARED ? [into] : []);
      const viaCommand = commands().filter((command) => command === "get_live_depth_rgba" || command === "get_live_point_cloud");
      expect([viaCommand.length, fetched.length]).toEqual(road === SHARED ? [2, 0] : [0, 2]);
      await desktopApi.stopLiveSession(sessionId);
    }
    // Byte comparisons: a deep equality over a megabyte walks it element by element.
    const same = (a: ArrayBufferView, b: ArrayBufferView) => Buffer.from(a.buffer, a.byteOffset, a.byteLength).equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));
    expect(renders[0].byteLength).toBeGreaterThan(0);
    expect(same(renders[1], renders[0])).toBe(true);
    expect(clouds[0].length).toBeGreaterThan(0);
    expect(same(clouds[1], clouds[0])).toBe(true);
  });

  it("reads a render on the scheme road into the buffer lent to it", async () => {
    connect(SCHEME);
    const sessionId = await desktopApi.startLiveSession(START);
    clock = 100;
    const token = async () => (await desktopApi.pollLiveStreamFrames(sessionId, [1], [1]))!.frames[0].token;
    const first = await desktopApi.getLiveDepthRgba(sessionId, 1, await token(), RENDER, greyPalette());
    const lent = first.rgba.buffer as ArrayBuffer;
    first.rgba.fill(0);
    clock = 200;
    const second = await desktopApi.getLiveDepthRgba(sessionId, 1, await token(), RENDER, greyPalette(), lent);
    expect(second.rgba.buffer).toBe(lent);
    expect(second.rgba.byteLength).toBe(first.rgba.byteLength);
    expect(second.rgba.some((byte) => byte !== 0)).toBe(true);
    await desktopApi.stopLiveSession(sessionId);
  });

  it("fails alike over both roads", async () => {
    const outcomes: Record<string, unknown>[] = [];
    for (const road of [SHARED, SCHEME]) {
      connect(road);
      clock = 0;
      const cases: Record<string, unknown> = {};
      cases.notStarted = await failure(desktopApi.getLiveDepthRgba("1", 1, "16", RENDER, greyPalette()));
      const old = await desktopApi.startLiveSession(START);
      clock = 100;
      const token = (await desktopApi.pollLiveStreamFrames(old, [1], [1]))!.frames[0].token;
      const frameSetId = (await desktopApi.pollLiveFrameSet(old))!.frameSetId;
      cases.refusedCloud = await failure(desktopApi.getLivePointCloud({ sessionId: old, frameSetId, decimation: 3, minimumDepthMm: 200, maximumDepthMm: 5000 }));
      clock = 10_000;
      cases.staleToken = await failure(desktopApi.getLiveDepthRgba(old, 1, token, RENDER, greyPalette()));
      cases.staleCloud = await failure(desktopApi.getLivePointCloud({ sessionId: old, frameSetId, decimation: 8, minimumDepthMm: 200, maximumDepthMm: 5000 }));
      await desktopApi.stopLiveSession(old);
      await desktopApi.startLiveSession(START);
      cases.replacedSession = await failure(desktopApi.getLiveDepthRgba(old, 1, token, RENDER, greyPalette()));
      cases.replacedCloud = await failure(desktopApi.getLivePointCloud({ sessionId: old, frameSetId, decimation: 8, minimumDepthMm: 200, maximumDepthMm: 5000 }));
      outcomes.push(cases);
    }
    expect(outcomes[0]).toMatchObject({
      notStarted: { code: "LIVE_SESSION_NOT_STARTED" },
      replacedSession: { code: "LIVE_SESSION_REPLACED" },
      staleToken: { code: "LIVE_STREAM_FRAME_REPLACED" },
      staleCloud: { code: "LIVE_FRAME_SET_REPLACED" },
      refusedCloud: { code: "POINT_CLOUD_PROCESS_FAILED" },
    });
    expect(outcomes[1]).toEqual(outcomes[0]);
  });

  it("turns a text refusal into the method's error with the text as raw", async () => {
    for (const road of [SHARED, SCHEME]) {
      connect(road);
      const sessionId = await desktopApi.startLiveSession(START);
      clock += 100;
      const token = (await desktopApi.pollLiveStreamFrames(sessionId, [1], [1]))!.frames[0].token;
      const refused = await failure(desktopApi.getLiveDepthRgba(sessionId, 1, token, { ...RENDER, holeFillingRadius: 99 } as never, [1, 2]));
      expect(refused.code).toBe("PROTOCOL_INVALID_RESPONSE");
      expect(refused.raw.length).toBeGreaterThan(0);
      await desktopApi.stopLiveSession(sessionId);
    }
  });
});
