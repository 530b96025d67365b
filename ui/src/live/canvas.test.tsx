import "../i18n/i18n";
import { act, Profiler, StrictMode } from "react";
import { DesktopBoundaryError } from "../api/boundary";
import type { FrameSetMember } from "../api/schemas";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import { DEFAULT_PREFERENCES } from "../preferences/record";
import { useReactHost } from "../testHost";
import { keepsRegion, menuPosition, pixelAt } from "./canvasGeometry";
import { canvasSink, type Picture } from "./canvasSink";
import { frameStore } from "./frameStore";
import { JpegLoadLoop, loadImageElement } from "./jpegLoadLoop";
import { LiveCanvas } from "./LiveCanvas";
import { paintQueue } from "./paintQueue";
import { FRAME_SET_ID_LATEST_MS } from "./pictureDrawn";
import { PreviewCard } from "./PreviewCard";


/** A loader whose loads the test settles by hand. */
function manualLoader() {
  const loads: { url: string; resolve(picture: Picture): void; reject(error: unknown): void }[] = [];
  const load = (url: string) => new Promise<Picture>((resolve, reject) => loads.push({ url, resolve, reject }));
  return { loads, load };
}
const picture = (): Picture => ({ naturalWidth: 4, naturalHeight: 2, release: vi.fn() });
const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

describe("the JPEG load loop", () => {
  it("loads only the newest of three URLs offered during one load, and drops a load ended after forgetting", async () => {
    const { loads, load } = manualLoader();
    const loaded = vi.fn();
    const loop = new JpegLoadLoop(load, { loaded, failed: vi.fn() });
    loop.offer("a");
    loop.offer("b");
    loop.offer("c");
    loop.offer("d");
    expect(loads.map((item) => item.url)).toEqual(["a"]);
    loads[0].resolve(picture());
    await settle();
    expect(loads.map((item) => item.url)).toEqual(["a", "d"]);
    loop.forget();
    loads[1].resolve(picture());
    await settle();
    expect(loaded).toHaveBeenCalledTimes(1);
  });

  it("counts consecutive failures and starts again after a success", async () => {
    const { loads, load } = manualLoader();
    const failed = vi.fn();
    const loop = new JpegLoadLoop(load, { loaded: vi.fn(), failed });
    for (const outcome of ["fail", "fail", "ok", "fail"]) {
      loop.offer(outcome);
      const current = loads.at(-1)!;
      if (outcome === "ok") current.resolve(picture());
      else current.reject(new Error("broken"));
      await settle();
    }
    expect(failed.mock.calls.map(([count]) => count)).toEqual([1, 2, 1]);
  });

  it("gives up a decode after 2000 ms and lets go of the image source", async () => {
    vi.useFakeTimers();
    // jsdom decodes nothing; this decode never finishes.
    Object.defineProperty(HTMLImageElement.prototype, "decode", { value: () => new Promise(() => {}), configurable: true });
    try {
      const outcome = loadImageElement("http://frames.invalid/1", 2000).catch((error: Error) => error.message);
      await vi.advanceTimersByTimeAsync(1999);
      let settled = false;
      void outcome.then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe("Preview image decode timed out");
    } finally {
      delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
      vi.useRealTimers();
    }
  });
});

describe("canvas geometry", () => {
  const box = { left: 0, top: 0, width: 400, height: 100 };
  it.each([
    [200, 50, { x: 320, y: 200 }],
    [120.1, 0, { x: 0, y: 0 }],
    [279.9, 99.9, { x: 639, y: 399 }],
    [119, 50, null],
    [281, 50, null],
  ])("a click at (%d, %d) on a 640×400 picture letterboxed into 400×100 samples %j", (x, y, expected) => {
    expect(pixelAt(x, y, box, 640, 400)).toEqual(expected);
  });

  it.each([
    [{ x: 0, y: 0, width: 7, height: 50 }, false],
    [{ x: 0, y: 0, width: 50, height: 7 }, false],
    [{ x: 0, y: 0, width: 8, height: 8 }, true],
  ])("a region %j is kept: %s", (region, kept) => expect(keepsRegion(region)).toBe(kept));

  it.each([
    [50, 60, { left: 50, top: 60 }],
    [395, 295, { left: 400 - 4 - 148, top: 300 - 4 - 34 }],
    [1, 1, { left: 4, top: 4 }],
  ])("opens the menu for a press at (%d, %d) at %j", (x, y, expected) => {
    expect(menuPosition(x, y, { left: 0, top: 0, width: 400, height: 300 })).toEqual(expected);
  });
});

describe("LiveCanvas", () => {
  const host = useReactHost();
  const depth: FrameSetMember = { streamId: 1, formatId: 1, width: 4, height: 2, strideBytes: 8, mediaType: "depth16le", dataSize: 16 };
  const ir: FrameSetMember = { ...depth, streamId: 2, formatId: 2, mediaType: "image/jpeg", dataSize: 900 };
  const frameSet = (id: string, sessionId = "5") => ({ sessionId, frameSetId: id, nativeTimestampUs: "0", members: [depth, ir, { ...ir, streamId: 3 }] });
  let onError: ReturnType<typeof vi.fn<(error: DesktopBoundaryError) => void>>;
  let drawRgba: ReturnType<typeof vi.spyOn>;
  let drawPicture: ReturnType<typeof vi.spyOn>;
  let loader: ReturnType<typeof manualLoader>;
  let bridge: ReturnType<typeof installScriptedBridge>;

  beforeEach(() => {
    frameStore.clearFrames();
    onError = vi.fn();
    loader = manualLoader();
    drawRgba = vi.spyOn(canvasSink, "drawRgba").mockImplementation(() => {});
    drawPicture = vi.spyOn(canvasSink, "drawPicture").mockImplementation(() => {});
    vi.spyOn(canvasSink, "loadPicture").mockImplementation(loader.load);
    bridge = installScriptedBridge({ fileSourceUrl: (path, scheme) => `${scheme}://localhost/${encodeURIComponent(path)}` });
    vi.spyOn(HTMLCanvasElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 400, height: 100, right: 400, bottom: 100, x: 0, y: 0, toJSON: () => ({}) });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    removeBridge();
    frameStore.clearFrames();
  });

  const mount = (stream: "depth" | "leftIr", streamId: number) =>
    host.render(<LiveCanvas stream={stream} streamId={stream === "depth" ? 1 : streamId} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />);
  const publish = (entry: Parameters<typeof frameStore.publishStreamFrames>[0][number]) => act(async () => frameStore.publishStreamFrames([entry]));
  const alert = () => host.element.querySelector("[role=alert]")?.textContent ?? null;

  it("shows a fetch failure only from the third in a row, and never reports it", async () => {
    await act(async () => frameStore.publishFrameSet(frameSet("1")));
    await mount("leftIr", 2);
    for (const [token, outcome] of [["1", "fail"], ["2", "fail"], ["3", "ok"], ["4", "fail"], ["5", "fail"]] as const) {
      await publish({ streamId: 2, frameSetId: token, member: ir, sessionId: "5", token });
      const load = loader.loads.at(-1)!;
      expect(load.url).toBe(`kvzframe://localhost/5/2?t=${token}`);
      if (outcome === "ok") load.resolve(picture());
      else load.reject(new Error("nope"));
      await settle();
    }
    expect(alert()).toBeNull();
    expect(drawPicture).toHaveBeenCalledTimes(1);
    await publish({ streamId: 2, frameSetId: "6", member: ir, sessionId: "5", token: "6" });
    loader.loads.at(-1)!.reject(new Error("nope"));
    await settle();
    expect(alert()).toContain("The frame could not be loaded");
    expect(onError).not.toHaveBeenCalled();
  });

  it("draws a JPEG frame under strict mode, whose second mount must not leave the load loop closed", async () => {
    await act(async () => frameStore.publishFrameSet(frameSet("1")));
    await host.render(
      <StrictMode>
        <LiveCanvas stream="leftIr" streamId={2} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />
      </StrictMode>,
    );
    await publish({ streamId: 2, frameSetId: "1", member: ir, sessionId: "5", token: "1" });
    expect(loader.loads.map((load) => load.url)).toEqual(["kvzframe://localhost/5/2?t=1"]);
    loader.loads[0].resolve(picture());
    await settle();
    expect(drawPicture).toHaveBeenCalledTimes(1);
  });

  it("discards a load that ends after the session changed", async () => {
    await act(async () => frameStore.publishFrameSet(frameSet("1")));
    await mount("leftIr", 2);
    await publish({ streamId: 2, frameSetId: "1", member: ir, sessionId: "5", token: "1" });
    expect(loader.loads.map((load) => load.url)).toEqual(["kvzframe://localhost/5/2?t=1"]);
    await act(async () => frameStore.publishFrameSet(frameSet("2", "6")));
    loader.loads[0].resolve(picture());
    await settle();
    expect(drawPicture).not.toHaveBeenCalled();
    expect(host.element.querySelector("[data-drawn]")?.getAttribute("data-drawn")).toBe("false");
  });

  describe("draws outside the view's render cycle", () => {
    const counted = (stream: "depth" | "leftIr", streamId: number) => {
      const commits = { count: 0 };
      const mounted = host.render(
        <Profiler id="pane" onRender={() => void commits.count++}>
          <LiveCanvas stream={stream} streamId={streamId} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />
        </Profiler>,
      );
      return { commits, mounted };
    };

    it("draws a render published while the view's render is pending, and renders the view only when it is first drawn", async () => {
      await act(async () => frameStore.publishFrameSet(frameSet("1")));
      const { commits, mounted } = counted("depth", 1);
      await mounted;
      const mountCommits = commits.count;
      // Published outside act: the view has not rendered when the frame must be on the canvas.
      const first = new Uint8Array(32);
      frameStore.publishStreamFrames([{ streamId: 1, frameSetId: "1", member: depth, rgba: first }]);
      expect(drawRgba).toHaveBeenCalledTimes(1);
      expect(drawRgba.mock.calls[0][1]).toBe(first);
      await settle();
      // A second of camera frames: a frame set and a render each.
      let newest = first;
      for (let id = 2; id <= 30; ++id) {
        frameStore.publishFrameSet(frameSet(String(id)));
        newest = new Uint8Array(32);
        frameStore.publishStreamFrames([{ streamId: 1, frameSetId: String(id), member: { ...depth }, rgba: newest }]);
      }
      await settle();
      expect(drawRgba).toHaveBeenCalledTimes(30);
      expect(drawRgba.mock.calls.at(-1)![1]).toBe(newest);
      expect(commits.count - mountCommits).toBe(1);
      expect(host.element.querySelector("[data-drawn]")?.getAttribute("data-drawn")).toBe("true");
    });

    it("writes the footer's newest frame-set id with the next picture drawn, or a moment later without one", async () => {
      await host.render(
        <PreviewCard title="depth" profile="1280×800" status="streaming">
          <LiveCanvas stream="depth" streamId={1} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />
        </PreviewCard>,
      );
      const shown = () => host.element.querySelector("footer .ml-auto")?.textContent;
      expect(shown()).toBe("#—");
      // Frame sets alone: the text waits for a picture, then is written anyway.
      frameStore.publishFrameSet(frameSet("1"));
      frameStore.publishFrameSet(frameSet("2"));
      expect(shown()).toBe("#—");
      await act(() => new Promise((resolve) => setTimeout(resolve, FRAME_SET_ID_LATEST_MS + 50)));
      expect(shown()).toBe("#2");
      // A picture drawn takes the newest id with it, in the same task.
      frameStore.publishFrameSet(frameSet("3"));
      expect(shown()).toBe("#2");
      frameStore.publishStreamFrames([{ streamId: 1, frameSetId: "3", member: depth, rgba: new Uint8Array(32) }]);
      expect(drawRgba).toHaveBeenCalledTimes(1);
      expect(shown()).toBe("#3");
    });

    it("draws a JPEG picture and the depth render of the same camera frame in one go, once the render lands", async () => {
      await act(async () => frameStore.publishFrameSet(frameSet("1")));
      await host.render(
        <>
          <LiveCanvas stream="depth" streamId={1} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />
          <LiveCanvas stream="leftIr" streamId={2} preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }} onError={onError} />
        </>,
      );
      const order: string[] = [];
      drawRgba.mockImplementation(() => void order.push("depth"));
      drawPicture.mockImplementation(() => void order.push("left"));
      // The live loop's render of frame 1 is in flight while its infrared picture loads.
      const rendered = paintQueue.hold();
      try {
        frameStore.publishStreamFrames([{ streamId: 2, frameSetId: "1", member: ir, sessionId: "5", token: "1" }]);
        loader.loads[0].resolve(picture());
        // Promises only: a timer turn could let the queue's longest wait run out on a busy machine.
        await act(async () => {});
        expect(order).toEqual([]);
        frameStore.publishStreamFrames([{ streamId: 1, frameSetId: "1", member: depth, rgba: new Uint8Array(32) }]);
        expect(order).toEqual([]);
      } finally {
        // The queue is shared by every case: a hold left behind would delay the next ones' pictures.
        rendered();
      }
      expect(order).toEqual(["left", "depth"]);
    });

    it("loads the newest of the JPEG frames published during one load, without a render per frame", async () => {
      await act(async () => frameStore.publishFrameSet(frameSet("1")));
      const { commits, mounted } = counted("leftIr", 2);
      await mounted;
      const mountCommits = commits.count;
      for (const token of ["1", "2", "3", "4"]) frameStore.publishStreamFrames([{ streamId: 2, frameSetId: token, member: ir, sessionId: "5", token }]);
      expect(loader.loads.map((load) => load.url)).toEqual(["kvzframe://localhost/5/2?t=1"]);
      const pictures = [picture(), picture()];
      loader.loads[0].resolve(pictures[0]);
      await settle();
      expect(loader.loads.map((load) => load.url)).toEqual(["kvzframe://localhost/5/2?t=1", "kvzframe://localhost/5/2?t=4"]);
      loader.loads[1].resolve(pictures[1]);
      await settle();
      expect(drawPicture.mock.calls.map((call: unknown[]) => call[1])).toEqual(pictures);
      expect(commits.count - mountCommits).toBe(1);
    });
  });

  it("reports a short render once per session, stream and code, and again after a retry", async () => {
    await act(async () => frameStore.publishFrameSet(frameSet("1")));
    await mount("depth", 1);
    const short = new Uint8Array(31);
    await publish({ streamId: 1, frameSetId: "1", member: depth, rgba: short });
    await publish({ streamId: 1, frameSetId: "2", member: depth, rgba: new Uint8Array(31) });
    expect(onError).toHaveBeenCalledTimes(1);
    const detail = onError.mock.calls[0][0].detail;
    expect(detail).toMatchObject({ code: "LIVE_FRAME_GEOMETRY", severity: "warning", subsystem: "stream", retryable: true, messageKey: "errors.liveFrameGeometry", actionKey: null });
    expect(detail.context).toEqual({ streamId: 1, formatId: 1, mediaType: "depth16le", dataSize: 16 });
    expect(detail.raw).toBe(
      "Depth RGBA does not match its declared size (this depth frame's size/stride does not match the declaration) | stream 1 (format 1, depth16le, declared 16 bytes, received 31 bytes)",
    );
    expect(alert()).toContain("Depth RGBA does not match its declared size");
    expect(drawRgba).not.toHaveBeenCalled();
    await act(async () => host.element.querySelector<HTMLButtonElement>("[role=alert] button")!.click());
    expect(onError).toHaveBeenCalledTimes(2);
    await publish({ streamId: 1, frameSetId: "3", member: depth, rgba: new Uint8Array(32) });
    expect(drawRgba).toHaveBeenCalledTimes(1);
    expect(alert()).toBeNull();
  });

  it.each([
    ["an answer for another frame set is not shown", [{ reply: { frameSetId: "9", x: 2, y: 1, millimeters: 900, valid: true } }], null, 1],
    ["an answer for the asked frame set is shown", [{ reply: { frameSetId: "10", x: 2, y: 1, millimeters: 900, valid: true } }], "900 mm", 1],
    ["REPLACED is retried once with the newest id", [{ replaced: true }, { reply: { frameSetId: "11", x: 2, y: 1, millimeters: 700, valid: true } }], "700 mm", 2],
    ["a second REPLACED is let go", [{ replaced: true }, { replaced: true }], null, 2],
  ])("click to sample: %s", async (_name, answers, shown, calls) => {
    await act(async () => frameStore.publishFrameSet(frameSet("10")));
    await mount("depth", 1);
    await publish({ streamId: 1, frameSetId: "10", member: depth, rgba: new Uint8Array(32) });
    for (const answer of answers) {
      if ("replaced" in answer) {
        bridge.reject({ code: "LIVE_FRAME_SET_REPLACED", severity: "warning", subsystem: "session", retryable: true, messageKey: "errors.liveSessionFailed", actionKey: null, context: {}, raw: "replaced" });
      } else bridge.reply(answer.reply);
    }
    bridge.invoke.mockImplementationOnce(async (...args) => {
      // The store moves on while the first request is out.
      frameStore.publishFrameSet(frameSet("11"));
      return bridge.invoke.getMockImplementation()!(...args);
    });
    const canvas = host.element.querySelector("canvas")!;
    // 400×100 box, 4×2 picture: fitted 200×100 from x 100; (250, 75) is pixel (3, 1).
    await act(async () => void canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 250, clientY: 75 })));
    await settle();
    const frameSetIds = bridge.invoke.mock.calls.filter(([command]) => command === "sample_live_frame_set_depth").map(([, args]) => args);
    expect(frameSetIds).toHaveLength(calls);
    expect(frameSetIds[0]).toEqual({ sessionId: "5", frameSetId: "10", x: 3, y: 1 });
    if (calls === 2) expect(frameSetIds[1]).toMatchObject({ frameSetId: "11" });
    expect(host.element.querySelector("output")?.textContent ?? null).toBe(shown);
    expect(onError).not.toHaveBeenCalled();
  });

  it("does not sample a click in the letterbox", async () => {
    await act(async () => frameStore.publishFrameSet(frameSet("10")));
    await mount("depth", 1);
    await publish({ streamId: 1, frameSetId: "10", member: depth, rgba: new Uint8Array(32) });
    await act(async () => void host.element.querySelector("canvas")!.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 50, clientY: 50 })));
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
});
