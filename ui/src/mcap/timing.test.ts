import { elapsedMs, playbackWaitMs, recordingDurationMs, seconds } from "./timing";

describe("preview times", () => {
  it("cuts microseconds to whole milliseconds, exact past 2^53", () => {
    // As JavaScript numbers these two timestamps would be 2,344,960 µs apart.
    expect(elapsedMs("9223372036854775808", "9223372036854776808")).toBe(1);
    expect(elapsedMs("9223372036854775808", "9223372036857121486")).toBe(2345);
    expect(seconds(2345)).toBe("2.35");
    expect(seconds(1999)).toBe("2.00");
    expect(recordingDurationMs([])).toBe(0);
  });

  it("waits for the next frame's recorded time at the chosen speed, less the time already gone", () => {
    const anchor = { pageTimeMs: 1000, deviceTimestampUs: "18446744073709000000" };
    const next = { id: "2", deviceTimestampUs: "18446744073709100000" };
    expect(playbackWaitMs(anchor, next, 1, 1000)).toBe(100);
    expect(playbackWaitMs(anchor, next, 2, 1020)).toBe(30);
    expect(playbackWaitMs(anchor, next, 0.5, 1000)).toBe(200);
    expect(playbackWaitMs(anchor, next, 1, 5000)).toBe(1);
  });
});
