import { act } from "react";
import { Points, type BufferGeometry, type Scene } from "three";
import type { PointCloudRequest } from "../api/frameUrls";
import type { PointCloudFrame } from "../api/payloads";
import { desktopApi } from "../api/desktopApi";
import { useReactHost } from "../testHost";
import { PointCloudView } from "./PointCloudView";
import { preparePositions, type PrepareMessage, type PrepareReply } from "./prepare";
import { DEFAULT_POINT_CLOUD_SETTINGS, type PointCloudSettings } from "./settings";

// jsdom has no WebGL: the renderer keeps the scene it was asked to draw.
const drawnScenes: Scene[] = [];
vi.mock("three", async (importOriginal) => {
  const three = await importOriginal<typeof import("three")>();
  class SceneKeepingRenderer {
    domElement = document.createElement("canvas");
    setPixelRatio() {}
    setClearColor() {}
    setSize() {}
    render(scene: Scene) {
      drawnScenes.push(scene);
    }
    dispose() {}
    forceContextLoss() {}
  }
  return { ...three, WebGLRenderer: SceneKeepingRenderer };
});

/** The page's preparation worker, answering only when the test says so. */
class HeldWorker {
  static started: HeldWorker[] = [];
  onmessage: ((event: MessageEvent<PrepareReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  waiting: PrepareMessage[] = [];
  constructor() {
    HeldWorker.started.push(this);
  }
  postMessage(message: PrepareMessage) {
    this.waiting.push(message);
  }
  terminate() {}
  answer() {
    const { id, buffer, byteOffset, length } = this.waiting.shift()!;
    const prepared = preparePositions(new Float32Array(buffer, byteOffset, length));
    this.onmessage?.({ data: { type: "prepared", id, buffer, byteOffset, length: prepared.positions.length, bounds: prepared.bounds } } as MessageEvent<PrepareReply>);
  }
}

const host = useReactHost();
let asked: PointCloudRequest[];
let answers: ((cloud: PointCloudFrame) => void)[];

beforeEach(() => {
  vi.useFakeTimers();
  drawnScenes.length = 0;
  HeldWorker.started = [];
  asked = [];
  answers = [];
  vi.stubGlobal("Worker", HeldWorker);
  vi.spyOn(desktopApi, "getLivePointCloud").mockImplementation((request) => {
    asked.push(request);
    return new Promise((resolve) => answers.push(resolve));
  });
});
afterEach(async () => {
  await host.unmount();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** A cloud of `points` finite points along the view axis. */
const cloudOf = (request: PointCloudRequest, points: number): PointCloudFrame => ({
  frameSetId: request.frameSetId,
  pointCount: points,
  validPointCount: points,
  decimation: request.decimation as PointCloudFrame["decimation"],
  positions: Float32Array.from({ length: points * 3 }, (_, i) => (i % 3 === 2 ? 1 + i / 1000 : 0.01 * (i % 7))),
});
const shownPoints = () => {
  const points = drawnScenes.at(-1)?.children.find((child) => child instanceof Points) as Points<BufferGeometry> | undefined;
  return points?.geometry.getAttribute("position") ? points.geometry.drawRange.count : 0;
};
const waiting = () => host.element.textContent?.includes("Waiting") ?? false;
/** Past the frame-rate cap's spacing and the paint queue's wait. */
const later = () => act(async () => void (await vi.advanceTimersByTimeAsync(150)));

describe("the point-cloud view", () => {
  // A cloud is drawn only under the key it was asked for: one prepared while
  // the session or the settings changed belongs to a picture nobody looks at.
  it.each([
    ["the decimation", { sessionId: "5", frameSetId: "1", settings: { decimation: 4 as const } }],
    ["the clip range", { sessionId: "5", frameSetId: "1", settings: { minimumDepthMm: 800 } }],
    ["the session", { sessionId: "6", frameSetId: "1", settings: {} }],
  ])("drops a cloud prepared while %s changed and draws the next one", async (_name, change) => {
    const view = (sessionId: string, frameSetId: string, settings: Partial<PointCloudSettings>) =>
      host.render(<PointCloudView sessionId={sessionId} frameSetId={frameSetId} settings={{ ...DEFAULT_POINT_CLOUD_SETTINGS, ...settings }} onError={() => {}} />);
    await view("5", "1", {});
    await act(async () => answers[0](cloudOf(asked[0], 300)));
    const [worker] = HeldWorker.started;
    expect(worker.waiting).toHaveLength(1);
    await view(change.sessionId, change.frameSetId, change.settings);
    await act(async () => worker.answer());
    await later();
    expect({ asked: asked.length, shown: shownPoints(), waiting: waiting() }).toEqual({ asked: 2, shown: 0, waiting: true });
    await act(async () => answers[1](cloudOf(asked[1], 250)));
    await act(async () => worker.answer());
    await later();
    expect({ request: asked[1], shown: shownPoints(), waiting: waiting() }).toEqual({
      request: { sessionId: change.sessionId, frameSetId: change.frameSetId, decimation: 2, minimumDepthMm: 300, maximumDepthMm: 3000, ...change.settings },
      shown: 250,
      waiting: false,
    });
  });
});
