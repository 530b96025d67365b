import { StrictMode, act } from "react";
import { frameStore } from "../live/frameStore";
import { useReactHost } from "../testHost";
import type { LiveStatus } from "./liveSession";
import { fakeApi } from "./testing/fakeApi";
import { useLiveSession } from "./useLiveSession";

const host = useReactHost();
const REQUEST = { serial: "KVZ7C3E4301A0B1C2D3", primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 };
const counters = { pollRounds: 0, framesPerStream: new Map<number, number>() };

function Session({ api, epoch }: { api: ReturnType<typeof fakeApi>; epoch: number }) {
  useLiveSession({
    api,
    request: REQUEST,
    reconnectEpoch: epoch,
    wanted: [2],
    renderOptions: { options: { autoRange: true, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilter: false, spatialFilterDeltaMm: 0, holeFilling: false, holeFillingRadius: 0, holeFillingDeltaMm: 0 }, palette: new Uint8Array(1024) },
    counters,
    setStatus: (_status: LiveStatus) => {},
    setSessionId: () => {},
    setDepthRange: () => {},
    report: () => {},
  });
  return null;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  frameStore.clearFrames();
});

describe("the live session under strict mode", () => {
  it("leaves exactly one session after the double mount, a new one per reconnect epoch, and none after unmount", async () => {
    let next = 0;
    const api = fakeApi({ startLiveSession: vi.fn(async () => String(++next)) });
    const polled = () => new Set(api.pollLiveFrameSet.mock.calls.slice(-4).map((call) => call[0]));
    const stopped = () => api.stopLiveSession.mock.calls.map((call) => call[0]).sort();
    await host.render(
      <StrictMode>
        <Session api={api} epoch={0} />
      </StrictMode>,
    );
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(api.startLiveSession).toHaveBeenCalledTimes(2);
    expect(stopped()).toEqual(["1"]);
    expect(polled()).toEqual(new Set(["2"]));
    await host.render(
      <StrictMode>
        <Session api={api} epoch={1} />
      </StrictMode>,
    );
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(stopped()).toEqual(["1", "2"]);
    expect(polled()).toEqual(new Set(["3"]));
    await host.unmount();
    expect(stopped()).toEqual(["1", "2", "3"]);
  });
});
