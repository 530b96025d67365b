import { FOLLOW_LATEST_MS, PAINT_LATEST_MS, PaintQueue, PANES_ACTIVE_MS } from "./paintQueue";
import { pictureDrawn } from "./pictureDrawn";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

/**
 * One queue and three panes ("depth", "left", "cloud"): each step acts at a
 * moment (ms); `drawn` lists, per task that drew anything, the pictures drawn
 * in it, so one entry is one screen update.
 */
type Step =
  | { at: number; hold: string }
  | { at: number; release: string }
  | { at: number; submit: string; picture: string }
  | { at: number; follow: string; picture: string }
  | { at: number; cancel: string };

function play(steps: Step[], until: number) {
  const queue = new PaintQueue(() => Date.now());
  const updates: string[][] = [];
  const dropped: string[] = [];
  let current: string[] | null = null;
  const drew = (picture: string) => {
    if (!current) {
      current = [];
      updates.push(current);
      queueMicrotask(() => (current = null));
    }
    current.push(picture);
  };
  const releases = new Map<string, () => void>();
  const keys = new Map<string, object>();
  const key = (name: string) => keys.get(name) ?? keys.set(name, { name }).get(name)!;
  const run = async () => {
    for (const step of steps) {
      await vi.advanceTimersByTimeAsync(step.at - Date.now());
      if ("hold" in step) releases.set(step.hold, queue.hold());
      else if ("release" in step) releases.get(step.release)!();
      else if ("submit" in step) queue.submit(key(step.submit), { draw: () => drew(step.picture), drop: () => dropped.push(step.picture) });
      else if ("follow" in step) queue.follow(key(step.follow), { draw: () => drew(step.picture), drop: () => dropped.push(step.picture) });
      else queue.cancel(key(step.cancel));
      await vi.advanceTimersByTimeAsync(0);
    }
    await vi.advanceTimersByTimeAsync(until - Date.now());
    return { updates, dropped };
  };
  return run();
}

describe("the paint queue", () => {
  it.each<[string, Step[], string[][], string[]]>([
    ["draws at once while nothing is on its way", [{ at: 0, submit: "depth", picture: "d1" }], [["d1"]], []],
    [
      "a picture waits for a render in flight and both are drawn in one update",
      [
        { at: 0, hold: "render" },
        { at: 0, hold: "jpeg" },
        { at: 5, submit: "left", picture: "l1" },
        { at: 5, release: "jpeg" },
        { at: 9, submit: "depth", picture: "d1" },
        { at: 9, release: "render" },
      ],
      [["l1", "d1"]],
      [],
    ],
    [
      "a picture waits no longer than the latest moment for one still on its way",
      [
        { at: 0, hold: "render" },
        { at: 3, submit: "left", picture: "l1" },
        { at: 3 + PAINT_LATEST_MS + 20, submit: "depth", picture: "d1" },
        { at: 3 + PAINT_LATEST_MS + 20, release: "render" },
      ],
      [["l1"], ["d1"]],
      [],
    ],
    [
      "the newest picture of a pane wins: the one it replaced is let go, never drawn",
      [
        { at: 0, hold: "render" },
        { at: 1, submit: "left", picture: "l1" },
        { at: 2, submit: "left", picture: "l2" },
        { at: 4, release: "render" },
      ],
      [["l2"]],
      ["l1"],
    ],
    [
      "a cancelled pane's picture is let go",
      [
        { at: 0, hold: "render" },
        { at: 1, submit: "left", picture: "l1" },
        { at: 2, cancel: "left" },
        { at: 3, release: "render" },
      ],
      [],
      ["l1"],
    ],
    ["the cloud is drawn at once while no pane is drawing", [{ at: 0, follow: "cloud", picture: "c1" }], [["c1"]], []],
    [
      "the cloud joins the next batch while the panes are drawing",
      [
        { at: 0, submit: "depth", picture: "d1" },
        { at: 10, follow: "cloud", picture: "c1" },
        { at: 30, submit: "depth", picture: "d2" },
      ],
      [["d1"], ["d2", "c1"]],
      [],
    ],
    [
      "the cloud is drawn alone when no batch comes in time",
      [
        { at: 0, submit: "depth", picture: "d1" },
        { at: PANES_ACTIVE_MS - 1, follow: "cloud", picture: "c1" },
      ],
      [["d1"], ["c1"]],
      [],
    ],
  ])("%s", async (_name, steps, updates, dropped) => {
    const outcome = await play(steps, 500);
    expect(outcome.updates).toEqual(updates);
    expect(outcome.dropped).toEqual(dropped);
  });

  it("draws a cloud no batch joins FOLLOW_LATEST_MS after it arrived, and tells the pictures' texts once per batch", async () => {
    const moments: number[] = [];
    const queue = new PaintQueue(() => Date.now());
    const notified: number[] = [];
    const unsubscribe = pictureDrawn.subscribe(() => notified.push(Date.now()));
    queue.submit({}, { draw: () => {} });
    queue.submit({}, { draw: () => {} });
    const release = queue.hold();
    const panes = [{}, {}];
    for (const pane of panes) queue.submit(pane, { draw: () => {} });
    release();
    await vi.advanceTimersByTimeAsync(20);
    queue.follow({}, { draw: () => moments.push(Date.now()) });
    await vi.advanceTimersByTimeAsync(200);
    unsubscribe();
    expect(moments).toEqual([20 + FOLLOW_LATEST_MS]);
    expect(notified).toEqual([0, 0, 0]);
  });

  it("a pane whose drawing throws costs the others nothing", async () => {
    const queue = new PaintQueue(() => Date.now());
    const drawn: string[] = [];
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const release = queue.hold();
    queue.submit({}, {
      draw: () => {
        throw new Error("broken canvas");
      },
    });
    queue.submit({}, { draw: () => drawn.push("left") });
    release();
    expect(drawn).toEqual(["left"]);
    expect(logged).toHaveBeenCalledWith("live picture could not be drawn", new Error("broken canvas"));
    logged.mockRestore();
  });
});
