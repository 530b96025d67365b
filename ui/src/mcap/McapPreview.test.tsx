import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { McapPreview } from "./McapPreview";
import { applyLanguage } from "../i18n/language";
import type { ReaderAnswer, ReaderRequest, WorkerMessage } from "./protocol";
import type { PreviewSurface } from "./usePreview";
import type { FrameEntry } from "./recording";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeWorker {
  requests: ReaderRequest[] = [];
  recycled: ArrayBuffer[] = [];
  terminated = false;
  /** Answers a request at once, inside postMessage, as a worker with the frame ready may before the page renders. */
  eager: ((request: ReaderRequest) => ReaderAnswer | undefined) | undefined;
  onmessage: ((event: MessageEvent<ReaderAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  postMessage(message: WorkerMessage) {
    if (message.type === "recycle") {
      this.recycled.push(...message.buffers);
      return;
    }
    this.requests.push(message);
    const answer = this.eager?.(message);
    if (answer) this.onmessage?.({ data: answer } as MessageEvent<ReaderAnswer>);
  }
  terminate() {
    this.terminated = true;
  }
  last() {
    return this.requests[this.requests.length - 1];
  }
  async answer(answer: ReaderAnswer) {
    await act(async () => this.onmessage?.({ data: answer } as MessageEvent<ReaderAnswer>));
  }
}

const frames: FrameEntry[] = [
  { id: "9007199254740993", deviceTimestampUs: "1000000" },
  { id: "9007199254740994", deviceTimestampUs: "1100000" },
  { id: "9007199254740995", deviceTimestampUs: "3345678" },
];
const frameOf = (entry: FrameEntry) => ({ ...entry, images: [] });
/** A frame as the worker prepares it for `maximumMm`: a one-pixel depth image and its colours. */
const preparedFrame = (entry: FrameEntry, maximumMm: number) => ({
  ...entry,
  images: [{ stream: 1 as const, width: 1, height: 1, step: 2, bytes: new Uint8Array(2) }],
  prepared: { maximumMm, bitmaps: {}, depthRgba: new Uint8ClampedArray(4) },
});

let host: HTMLDivElement;
let root: Root;
let workers: FakeWorker[];
let clock: number;
let drawn: string[];
/** Draws of the frame ids in `holdIds` wait until the test fails them. */
let holdIds: Set<string>;
let failDraw: Map<string, (reason: Error) => void>;
const surface: PreviewSurface = {
  draw: (frame, _canvases, _maximumMm, stillWanted) => {
    const finish = () => {
      if (!stillWanted()) return false;
      drawn.push(frame.id);
      return true;
    };
    if (!holdIds.has(frame.id)) return Promise.resolve(finish());
    return new Promise<boolean>((_resolve, reject) => failDraw.set(frame.id, reject));
  },
  clear: () => {},
};

beforeEach(async () => {
  vi.useFakeTimers();
  await applyLanguage("en");
  workers = [];
  drawn = [];
  holdIds = new Set();
  failDraw = new Map();
  clock = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root.render(
      <McapPreview
        createWorker={() => {
          const worker = new FakeWorker();
          workers.push(worker);
          return worker as unknown as Worker;
        }}
        surface={surface}
        now={() => clock}
      />,
    ),
  );
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const text = (selector: string) => host.querySelector(selector)?.textContent ?? "";
const button = (label: string) => host.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
const click = (label: string) => act(async () => button(label).click());
const frameRequests = (worker: FakeWorker) => worker.requests.filter((r) => r.type === "frame").map((r) => (r as { position: number }).position);

const seekTo = (position: number) =>
  act(async () => {
    const timeline = host.querySelector<HTMLInputElement>('input[type="range"]')!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(timeline, String(position));
    timeline.dispatchEvent(new Event("input", { bubbles: true }));
  });

async function choose(name: string) {
  const input = host.querySelector<HTMLInputElement>('input[type="file"]')!;
  const file = new File([new Uint8Array(8)], name);
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
}

/** Opens a recording of `frames` and answers the first frame request. */
async function openRecording(): Promise<FakeWorker> {
  await choose("take.mcap");
  const worker = workers[workers.length - 1];
  await worker.answer({ type: "opened", id: worker.last().id, frames });
  await worker.answer({ type: "frame", id: worker.last().id, frame: frameOf(frames[0]) });
  return worker;
}

async function answerFrame(worker: FakeWorker) {
  const request = worker.last() as { id: number; position: number };
  await worker.answer({ type: "frame", id: request.id, frame: frameOf(frames[request.position]) });
}

describe("the preview page", () => {
  it("drops the first worker's answers once a second file is opened while the first indexes", async () => {
    await choose("first.mcap");
    await choose("second.mcap");
    const [first, second] = workers;
    expect(first.terminated).toBe(true);
    // Even an answer carrying the newest request number is ignored when it comes from the old worker.
    await first.answer({ type: "progress", id: second.last().id, count: 400 });
    await first.answer({ type: "opened", id: second.last().id, frames });
    expect(text("[data-info]")).toContain("second.mcap");
    expect(text("[data-info]")).toContain("Indexing · 0 frame sets");
    await second.answer({ type: "progress", id: second.last().id, count: 200 });
    expect(text("[data-info]")).toContain("Indexing · 200 frame sets");
    await second.answer({ type: "opened", id: second.last().id, frames });
    expect(text("[data-info]")).toContain("3 frame sets · 2.35 s");
    expect(frameRequests(second)).toEqual([0]);
  });

  it("shows a reader failure after the load-failed text and stops", async () => {
    await choose("bad.mcap");
    const [worker] = workers;
    await worker.answer({ type: "error", id: worker.last().id, message: "Incorrect chunk CRC 1 (expected 2)" });
    expect(text('[role="alert"]')).toBe("Unable to preview this recording: Incorrect chunk CRC 1 (expected 2)");
    expect(host.querySelector("main")?.dataset.indexing).toBeUndefined();
  });

  it("shows times in seconds with two decimals and the frame details", async () => {
    const worker = await openRecording();
    expect(drawn).toEqual(["9007199254740993"]);
    expect(text("[data-time]")).toBe("0.00 / 2.35 s");
    expect(text("[data-frame-id]")).toBe("9007199254740993");
    expect(text("[data-frame-position]")).toBe("1 / 3");
    await click("Next frame");
    await answerFrame(worker);
    expect(text("[data-time]")).toBe("0.10 / 2.35 s");
    expect(button("Next frame").disabled).toBe(false);
    expect(button("Previous frame").disabled).toBe(false);
  });

  it("plays from the first frame when play is pressed on the last", async () => {
    const worker = await openRecording();
    await seekTo(2);
    await answerFrame(worker);
    expect(button("Next frame").disabled).toBe(true);
    await click("Play");
    expect(frameRequests(worker)).toEqual([0, 2, 0]);
    await answerFrame(worker);
    // 100 ms of device time later comes frame 1.
    await act(async () => vi.advanceTimersByTime(99));
    expect(frameRequests(worker)).toEqual([0, 2, 0]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(frameRequests(worker)).toEqual([0, 2, 0, 1]);
  });

  it("re-anchors the clock when the speed changes", async () => {
    const worker = await openRecording();
    await click("Play");
    clock = 50;
    await act(async () => {
      const speed = host.querySelector<HTMLSelectElement>("select")!;
      speed.value = "2";
      speed.dispatchEvent(new Event("change", { bubbles: true }));
    });
    // Anchored anew at frame 0 and page time 50: frame 1 is 100 ms of device time away, 50 ms at 2×.
    await act(async () => vi.advanceTimersByTime(49));
    expect(frameRequests(worker)).toEqual([0]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(frameRequests(worker)).toEqual([0, 1]);
  });

  it.each([
    ["next", async () => click("Next frame"), [0, 1]],
    ["the timeline", () => seekTo(2), [0, 2]],
  ] as const)("stops playing on %s", async (_, act_, requests) => {
    const worker = await openRecording();
    await click("Play");
    expect(button("Pause")).not.toBeNull();
    await act_();
    expect(button("Play")).not.toBeNull();
    expect(frameRequests(worker)).toEqual(requests);
  });

  it("stops playing on previous", async () => {
    const worker = await openRecording();
    await click("Next frame");
    await answerFrame(worker);
    await click("Play");
    await click("Previous frame");
    expect(button("Play")).not.toBeNull();
    expect(frameRequests(worker)).toEqual([0, 1, 0]);
  });

  it("keeps playing when a frame's answer comes before the page has rendered the position it asked for", async () => {
    const worker = await openRecording();
    worker.eager = (request) =>
      request.type === "frame" ? { type: "frame", id: request.id, frame: frameOf(frames[request.position]) } : undefined;
    await click("Play");
    await act(async () => vi.advanceTimersByTime(100));
    // The page's clock stands still here: frame 2 is 2345 ms of device time after the anchor.
    await act(async () => vi.advanceTimersByTime(2345));
    expect(frameRequests(worker)).toEqual([0, 1, 2]);
    expect(drawn).toEqual(frames.map((frame) => frame.id));
    expect(text("[data-frame-position]")).toBe("3 / 3");
  });

  // A picture that fails to decode matters only while its frame is still the
  // one asked for: by then the user may have stepped on, or playback asked
  // for the next frame, and the newer frame is what the page shows.
  const undecodable = new Error("The source image could not be decoded.");
  it.each([
    ["stepping on with next", 1, false, async (worker: FakeWorker) => {
      await click("Next frame");
      await answerFrame(worker);
      await click("Next frame");
    }],
    ["moving on along the timeline", 1, false, async (worker: FakeWorker) => {
      await click("Next frame");
      await answerFrame(worker);
      await seekTo(2);
    }],
    ["playing on while the frame is redrawn for a new depth range", 0, true, async () => {
      await click("Play");
      await act(async () => {
        const range = host.querySelector<HTMLSelectElement>("#mcap-range")!;
        range.value = "2000";
        range.dispatchEvent(new Event("change", { bubbles: true }));
      });
      await act(async () => vi.advanceTimersByTime(100));
    }],
  ] as const)("drops the drawing failure of a frame left by %s", async (_name, stale, playing, leave) => {
    const worker = await openRecording();
    holdIds = new Set([frames[stale].id]);
    await leave(worker);
    const newest = (worker.last() as { position: number }).position;
    await act(async () => failDraw.get(frames[stale].id)!(undecodable));
    await answerFrame(worker);
    expect({ drawn: drawn.at(-1), alert: text('[role="alert"]'), playing: button("Pause") !== null }).toEqual({ drawn: frames[newest].id, alert: "", playing });
  });

  it("shows the drawing failure of the frame asked for and stops playing", async () => {
    const worker = await openRecording();
    holdIds = new Set([frames[1].id]);
    await click("Play");
    await act(async () => vi.advanceTimersByTime(100));
    await answerFrame(worker);
    await act(async () => failDraw.get(frames[1].id)!(undecodable));
    expect({ alert: text('[role="alert"]'), playing: button("Pause") !== null }).toEqual({ alert: undecodable.message, playing: false });
  });

  it("draws a frame read ahead when its time comes without asking the worker for it, and lets go of those it cannot use", async () => {
    const worker = await openRecording();
    await click("Play");
    await act(async () => vi.advanceTimersByTime(100));
    const asked = worker.last() as Extract<ReaderRequest, { type: "frame" }>;
    expect(asked).toMatchObject({ position: 1, maximumMm: 5000, held: false });
    expect(asked.ahead).toBeGreaterThan(0);
    await worker.answer({ type: "frame", id: asked.id, frame: preparedFrame(frames[1], 5000) });
    const [behind, otherRange, next] = [preparedFrame(frames[0], 5000), preparedFrame(frames[2], 2000), preparedFrame(frames[2], 5000)];
    const buffersOf = (frame: ReturnType<typeof preparedFrame>) => [frame.images[0].bytes.buffer, frame.prepared.depthRgba.buffer];
    const unusable = [behind, otherRange].flatMap(buffersOf);
    const kept = buffersOf(next);
    for (const [position, frame] of [[0, behind], [2, otherRange], [2, next]] as const) {
      await worker.answer({ type: "ahead", id: asked.id, position, frame });
    }
    // Neither the frame behind nor the one coloured for another range is kept: their buffers go back.
    expect(worker.recycled).toEqual(unusable);
    expect(worker.recycled).not.toContain(kept[1]);
    // The page's clock stands still here: frame 2 is 2345 ms of device time after the anchor.
    await act(async () => vi.advanceTimersByTime(2345));
    expect(worker.last()).toMatchObject({ type: "frame", position: 2, held: true });
    expect(drawn).toEqual(frames.map((frame) => frame.id));
    expect(text("[data-frame-position]")).toBe("3 / 3");
  });
});
