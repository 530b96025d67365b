import { describe, expect, it } from "vitest";
import type { SerialPortInfo } from "../api/schemas";
import { StationSnapshotSchema, type PoseRow } from "./station-client";
import {
  addNotice,
  defaultCloneName,
  dialogDefaultPath,
  initialDeploymentWatch,
  isTaught,
  portLabel,
  primaryCommand,
  setRunIncluded,
  stationMode,
  stepDeploymentWatch,
  walkAllowed,
  walkBlockedReason,
  walkMessage,
  waitingKey,
  type DeploymentWatch,
} from "./rules";
import { sampleSnapshot } from "./testing/snapshots";

const snapshot = (overrides: Record<string, unknown> = {}) => StationSnapshotSchema.parse(sampleSnapshot(overrides));
const primary = (action: string) => ({ primary: { action, label: "", enabled: true } });

describe("primary button", () => {
  const preferences = { stationDisabledPoses: ["a", "z"], autoUploadCalibration: false };
  it.each([
    ["continue", "continue"],
    ["start", "start"],
    ["wait", "start"],
  ])("action %s sends %s", (action, name) => {
    expect(primaryCommand(snapshot(primary(action)), false, preferences).name).toBe(name);
  });

  it("skips only the excluded labels that are rows, or hands the run to the station in automatic mode", () => {
    expect(primaryCommand(snapshot(), false, preferences).args).toEqual({ skip_poses: ["a"], auto_upload: false });
    expect(primaryCommand(snapshot(), true, preferences).args).toEqual({ auto: true, auto_upload: false });
  });

  it.each([
    [[], "a", false, ["a"]],
    [["a"], "a", false, ["a"]],
    [["a", "b"], "a", true, ["b"]],
    [["b"], "a", true, ["b"]],
  ])("exclusions %j with %s included=%s → %j", (excluded, label, included, expected) => {
    expect(setRunIncluded(excluded, label, included)).toEqual(expected);
  });
});

describe("deployment watch", () => {
  const deploy = (state: string, line = "", ok = true) =>
    snapshot({ result: { ok, line: "", run_dir: "" }, deploy: { state, line } });

  function run(states: ReturnType<typeof deploy>[]) {
    let watch: DeploymentWatch = initialDeploymentWatch;
    const finished: number[] = [];
    const lines: string[] = [];
    states.forEach((s, index) => {
      const step = stepDeploymentWatch(watch, s);
      watch = step.watch;
      if (step.finished) finished.push(index);
      if (step.line !== null) lines.push(step.line);
    });
    return { finished, lines };
  }

  it.each([
    ["done in the first snapshot", [deploy("done"), deploy("done")], []],
    ["deploying then done", [deploy("idle"), deploy("deploying"), deploy("done"), deploy("done")], [2]],
    ["done again after a new deployment", [deploy("done"), deploy("deploying"), deploy("done")], [2]],
    ["done without a good result", [deploy("deploying"), deploy("done", "", false)], []],
  ])("%s", (_name, states, expected) => {
    expect(run(states).finished).toEqual(expected);
  });

  it("adds each new upload line once", () => {
    const states = [deploy("deploying", "sending"), deploy("deploying", "sending"), deploy("done", "loaded"), deploy("done", "")];
    expect(run(states).lines).toEqual(["sending", "loaded"]);
  });
});

const row = (cells: string[]): PoseRow => ({ label: "a", movement: "cal", pose: "p", cells, status: "", running: false });

describe("pose rules", () => {
  it.each([
    [["+12", "-3", "0", " 4 ", "5", "6"], true],
    [["1", "2", "3", "4", "5"], false],
    [["12.5", "2", "3", "4", "5", "6"], false],
    [["", "2", "3", "4", "5", "6"], false],
  ])("cells %j taught=%s", (cells, taught) => {
    expect(isTaught(row(cells))).toBe(taught);
  });

  it.each([
    ["moving", "station.poses.syncMoving", { label: "a" }],
    ["queued", "station.poses.syncQueued", { label: "a" }],
    ["replaced", "station.poses.syncReplaced", { label: "a" }],
    ["refused", "station.poses.syncRefused", { reason: "why" }],
    ["unchanged", "station.poses.syncUnchanged", {}],
  ] as const)("walk %s reads %s", (requested, key, values) => {
    expect(walkMessage({ label: "a", requested, reason: "why" })).toEqual({ key, values });
  });

  it.each([
    ["IDLE", {}, true, ""],
    ["TEACHING", {}, true, ""],
    ["RUNNING", {}, false, "station.primaryHint.disabled"],
    ["COMPUTING", {}, false, "station.primaryHint.disabled"],
    ["MANUAL", { released: true }, false, "station.manual.release"],
    ["IDLE", { pending: true }, false, "station.manual.pending"],
  ])("state %s manual %j: walking allowed=%s", (state, manual, allowed, reason) => {
    const s = snapshot({ state, manual: { released: false, seconds_left: null, pending: false, ...manual } });
    expect(walkAllowed(s)).toBe(allowed);
    if (!allowed) expect(walkBlockedReason(s)).toBe(reason);
  });
});

describe("forms and card", () => {
  const numbered = Array.from({ length: 998 }, (_, i) => `cal-${i + 2}`);
  it.each([
    [["cal"], "cal-2"],
    [["cal", "cal-2"], "cal-3"],
    [["cal", "cal-3"], "cal-2"],
    [["cal", ...numbered], "cal-1000"],
  ])("groups %# → %s", (groups, name) => {
    expect(defaultCloneName("cal", groups)).toBe(name);
  });

  const port = (extra: Partial<SerialPortInfo>): SerialPortInfo => ({
    path: "/dev/ttyACM0",
    kind: "usbAcm",
    vendorId: 0x7c3e,
    productId: 0x4301,
    manufacturer: null,
    product: null,
    serialNumber: null,
    driver: null,
    ...extra,
  });
  it.each([
    [{}, "/dev/ttyACM0 · 7c3e:4301"],
    [{ product: "Servo hub" }, "/dev/ttyACM0 · Servo hub · 7c3e:4301"],
    [{ driver: "cdc_acm" }, "/dev/ttyACM0 · cdc_acm"],
    [{ product: "Servo hub", driver: "cdc_acm" }, "/dev/ttyACM0 · Servo hub · 7c3e:4301"],
    [{ productId: null, driver: "cdc_acm" }, "/dev/ttyACM0 · cdc_acm"],
    [{ productId: null, product: "Hub" }, "/dev/ttyACM0 · Hub"],
    [{ vendorId: null }, "/dev/ttyACM0"],
  ])("port %j reads %s", (extra, label) => {
    expect(portLabel(port(extra))).toBe(label);
  });

  it.each([
    ["  /etc/station/rig.toml ", "/etc/station"],
    ["C:\\rigs\\a.toml", "C:\\rigs"],
    ["rig.toml", undefined],
    ["/rig.toml", undefined],
    ["", undefined],
  ])("dialog opens %j in %s", (typed, folder) => {
    expect(dialogDefaultPath(typed)).toBe(folder);
  });

  it("keeps the newest 80 local notices", () => {
    let notices: string[] = [];
    for (let i = 1; i <= 81; i += 1) notices = addNotice(notices, `n${i}`);
    expect(notices).toHaveLength(80);
    expect(notices[0]).toBe("n2");
    expect(notices[79]).toBe("n81");
  });

  it.each([
    ["#teach", "teach"],
    ["teach", "teach"],
    ["#calib", "calib"],
    ["", "calib"],
    ["#teach2", "calib"],
  ])("hash %j selects %s", (hash, mode) => {
    expect(stationMode(hash)).toBe(mode);
  });

  it("waits with the connecting line until a failure", () => {
    expect([waitingKey(false), waitingKey(true)]).toEqual(["station.connecting", "station.errors.unreachable"]);
  });
});
