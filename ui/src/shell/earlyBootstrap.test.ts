import { EMPTY_BOOTSTRAP } from "../api/fixture";
import { askBootstrap, BOOTSTRAP_WAIT_MS, settledWithin } from "./earlyBootstrap";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the bootstrap asked for before the mount", () => {
  it.each([
    ["an answer", () => Promise.resolve(EMPTY_BOOTSTRAP), { ok: true, info: EMPTY_BOOTSTRAP }],
    ["a failure", () => Promise.reject(new Error("no enumeration")), { ok: false, error: new Error("no enumeration") }],
  ])("settles with %s, asked once", async (_name, reply, outcome) => {
    const getPelvaronBootstrap = vi.fn(reply);
    const early = askBootstrap({ getPelvaronBootstrap });
    expect(early.settled()).toBeUndefined();
    await settledWithin(early);
    expect(early.settled()).toEqual(outcome);
    await expect(early.outcome).resolves.toEqual(outcome);
    expect(getPelvaronBootstrap).toHaveBeenCalledTimes(1);
  });

  it("lets the page mount after the wait while the enumeration goes on", async () => {
    const early = askBootstrap({ getPelvaronBootstrap: () => new Promise(() => {}) });
    let waited = false;
    void settledWithin(early).then(() => (waited = true));
    await vi.advanceTimersByTimeAsync(BOOTSTRAP_WAIT_MS - 1);
    expect(waited).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waited).toBe(true);
    expect(early.settled()).toBeUndefined();
  });
});
