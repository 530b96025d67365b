import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorSpec, toBoundaryError } from "../api/boundary";
import { createBoardCheck, stationErrorText, type BoardDetection } from "./boardCheck";

const found = {
  ok: true,
  pattern: { cols: 8, rows: 6 },
  image: { width: 640, height: 480 },
  corners: [[1, 2]],
  center: [320.4, 240.6],
  margin_px: 31.7,
};

function rig() {
  const answers: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const seen: (BoardDetection | null)[] = [];
  const check = createBoardCheck(
    () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
    (detection) => seen.push(detection),
  );
  return { check, answers, seen };
}

describe("board-in-frame check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a detection", (a: { resolve(v: unknown): void }) => a.resolve(found), { found: true }],
    ["a refusal answer", (a: { resolve(v: unknown): void }) => a.resolve({ ok: false, code: "NO_BOARD", error: "no board" }), { found: false, reason: "no board" }],
    ["a refusal rejection", (a: { reject(e: unknown): void }) => a.reject({ ok: false, code: "NO_BOARD", error: "no board" }), { found: false, reason: "no board" }],
    ["another failure", (a: { reject(e: unknown): void }) => a.reject(new Error("socket closed")), { found: false, reason: "socket closed" }],
  ])("reads %s", async (_name, answer, expected) => {
    const r = rig();
    r.check.start();
    answer(r.answers[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.seen[0]).toMatchObject(expected);
    r.check.stop();
  });

  it("passes again 1200 ms after each answer, and a stop clears the detection and drops late answers", async () => {
    const r = rig();
    r.check.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.answers).toHaveLength(1);
    r.answers[0].resolve(found);
    await vi.advanceTimersByTimeAsync(1199);
    expect(r.answers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.answers).toHaveLength(2);
    r.check.stop();
    expect(r.seen.at(-1)).toBeNull();
    r.answers[1].resolve(found);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.seen).toHaveLength(2);
    expect(r.answers).toHaveLength(2);
    expect(r.check.running()).toBe(false);
  });
});

describe("station error text", () => {
  it.each([
    [toBoundaryError("raw text", errorSpec("C", "station", true, "errors.protocolInvalidResponse")), "The desktop service returned an invalid response"],
    [toBoundaryError("raw text", errorSpec("C", "station", true, "errors.noSuchKey")), "raw text"],
    [toBoundaryError("", errorSpec("CODE_ONLY", "station", true, "errors.noSuchKey")), "CODE_ONLY"],
    [new Error("plain"), "plain"],
    [42, "42"],
  ])("%# reads %s", (error, expected) => {
    expect(stationErrorText(error)).toBe(expected);
  });
});
