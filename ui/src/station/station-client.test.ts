import { afterEach, describe, expect, it } from "vitest";
import { DesktopBoundaryError } from "../api/boundary";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import {
  SNAPSHOT_INVALID,
  StationSnapshotSchema,
  fetchStationSnapshot,
  readAxisResult,
  sendStationCommand,
} from "./station-client";
import { sampleSnapshot, without } from "./testing/snapshots";

describe("snapshot check", () => {
  it.each([
    ["speed", (s: ReturnType<typeof parse>) => s.speed, { move_speed: 300, park_speed: 300, park_time_ms: 800, exact_speed: 25 }],
    ["view", (s: ReturnType<typeof parse>) => s.view, { mode: "stereo", pair: true, depth: false }],
    ["manual", (s: ReturnType<typeof parse>) => s.manual, { released: false, seconds_left: null, pending: false }],
    ["panes.depth", (s: ReturnType<typeof parse>) => s.panes.depth, { available: false, reason: null }],
    ["poses.missing", (s: ReturnType<typeof parse>) => s.poses.missing, []],
    ["manual.pending", (s: ReturnType<typeof parse>) => s.manual.pending, false],
  ])("a snapshot without %s gets its default", (path, pick, expected) => {
    expect(pick(parse(without(sampleSnapshot(), path)))).toEqual(expected);
  });

  it.each(["state", "primary", "poses.rows", "log", "deploy.line"])("a snapshot without %s is refused", (path) => {
    expect(StationSnapshotSchema.safeParse(without(sampleSnapshot(), path)).success).toBe(false);
  });

  it("ignores keys it does not know and refuses an unknown state", () => {
    expect(parse(sampleSnapshot({ future_key: 1 }))).not.toHaveProperty("future_key");
    expect(StationSnapshotSchema.safeParse(sampleSnapshot({ state: "PAUSED" })).success).toBe(false);
  });
});

function parse(value: unknown) {
  return StationSnapshotSchema.parse(value);
}

describe("axis results", () => {
  it.each([
    [{ after: "12", clamped: true }, "axis"],
    [{ after: 3, walk: { requested: "moving" } }, "axis"],
    [{ requested: "queued", label: "a" }, "walk"],
    [{ walk: { label: "near.up", requested: "moving", reason: "" } }, "walk"],
    [{ walk: { requested: "sideways" } }, "bare"],
    [{ after: "twelve" }, "bare"],
    [undefined, "bare"],
  ])("%j reads as %s", (result, kind) => {
    expect(readAxisResult(result).kind).toBe(kind);
  });

  it("reads an absent walk label and reason as empty text and a numeric text after as a number", () => {
    const read = readAxisResult({ after: " 7 ", walk: { requested: "refused" } });
    expect(read).toEqual({ kind: "axis", answer: { after: 7, walk: { label: "", requested: "refused", reason: "" } } });
  });
});

describe("station calls", () => {
  afterEach(() => removeBridge());

  it.each([
    ["only a state", { state: "IDLE" }],
    ["everything but the state", without(sampleSnapshot(), "state")],
  ])("refuses a snapshot with %s with its own error text", async (_name, reply) => {
    installScriptedBridge().reply(reply);
    const failure = await fetchStationSnapshot().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(DesktopBoundaryError);
    expect((failure as DesktopBoundaryError).detail.raw).toBe(SNAPSHOT_INVALID);
    expect((failure as DesktopBoundaryError).detail.code).toBe("STATION_SNAPSHOT_FAILED");
  });

  it.each([
    ["an ok answer", { reply: { ok: true } }, { ok: true }],
    ["a failure answer with more keys", { reply: { ok: false, code: "BUSY", error: "busy" } }, { ok: false, error: "busy" }],
    ["a rejection with the station error", { reject: { ok: false, code: "X", error: "no arm" } }, { ok: false, error: "no arm" }],
  ])("reads %s as an outcome", async (_name, scripted, expected) => {
    const bridge = installScriptedBridge();
    if ("reply" in scripted) bridge.reply(scripted.reply);
    else bridge.reject(scripted.reject);
    expect(await sendStationCommand("stop", {})).toEqual(expected);
  });

  it("names the command when its answer is neither form", async () => {
    installScriptedBridge().reply({ done: true });
    await expect(sendStationCommand("deploy", {})).rejects.toThrow('station command "deploy" returned an invalid answer');
  });
});
