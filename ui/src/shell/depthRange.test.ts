import { pictureDrawn, FRAME_SET_ID_LATEST_MS } from "../live/pictureDrawn";
import { createDepthRangeStore } from "./depthRange";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the newest render's depth range", () => {
  it.each<[string, (store: ReturnType<typeof createDepthRangeStore>) => Promise<void>, { minMm: number; maxMm: number } | null, number]>([
    ["reaches its reader with the next pictures drawn", async () => pictureDrawn.notify(), { minMm: 400, maxMm: 3000 }, 1],
    ["reaches it a moment later when no picture is drawn", async () => void (await vi.advanceTimersByTimeAsync(FRAME_SET_ID_LATEST_MS)), { minMm: 400, maxMm: 3000 }, 1],
    ["has not reached it before either", async () => void (await vi.advanceTimersByTimeAsync(FRAME_SET_ID_LATEST_MS - 1)), null, 0],
    ["is cleared at once for a new session", async (store) => store.clear(), null, 0],
  ])("%s", async (_name, then, shown, told) => {
    const store = createDepthRangeStore();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    store.set({ minMm: 300, maxMm: 2000 });
    store.set({ minMm: 400, maxMm: 3000 });
    await then(store);
    expect(store.shown()).toEqual(shown);
    expect(listener).toHaveBeenCalledTimes(told);
    unsubscribe();
  });
});
