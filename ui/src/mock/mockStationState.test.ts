import { describe, expect, it } from "vitest";
import { commandContract } from "../api/contract";
import { mockStation } from "./mockStationState";

const snapshotSchema = commandContract.station_snapshot.reply as Exclude<(typeof commandContract)["station_snapshot"]["reply"], string>;
const probeSchema = commandContract.probe_station_arm.reply as Exclude<(typeof commandContract)["probe_station_arm"]["reply"], string>;

/** a station on a clock the test moves, every snapshot checked against the screen's schema */
function clocked() {
  let time = 1_000_000;
  const station = mockStation(() => time);
  const poll = () => {
    const snapshot = station.snapshot();
    expect(snapshotSchema.safeParse(snapshot).error?.issues ?? []).toEqual([]);
    return snapshot;
  };
  return { station, poll, wait: (ms: number) => (time += ms) };
}
const window_ = (snapshot: ReturnType<typeof mockStation>["snapshot"] extends () => infer S ? S : never) => ({
  state: snapshot.state,
  manual: snapshot.manual,
  primary: snapshot.primary.enabled,
});

describe("mock station", () => {
  it("runs, computes and deploys over a few polls, every snapshot passing the screen's schema", () => {
    const station = mockStation();
    const states: string[] = [];
    const poll = () => {
      const snapshot = station.snapshot();
      expect(snapshotSchema.safeParse(snapshot).error?.issues ?? []).toEqual([]);
      states.push(`${snapshot.state}/${snapshot.deploy.state}`);
    };
    poll();
    expect(station.command("start", { skip_poses: ["far.p1"], auto_upload: true })).toEqual({ ok: true });
    for (let i = 0; i < 8; i += 1) poll();
    expect(states).toEqual([
      "IDLE/idle",
      "RUNNING/idle",
      "RUNNING/idle",
      "COMPUTING/idle",
      "IDLE/deploying",
      "IDLE/deploying",
      "IDLE/deploying",
      "IDLE/done",
      "IDLE/done",
    ]);
  });

  it.each([
    ["set_axis", { movement: "near", pose: "p1", joint: "j1", text: "5000" }, { after: 1000, clamped: true, reloaded: true }],
    ["set_axis", { movement: "near", pose: "p1", joint: "j1", text: " 12 " }, { after: 12, clamped: false }],
    ["nudge_to", { movement: "near", pose: "p1", joint: "j2", text: "7" }, { after: 7, walk: { label: "near.p1", requested: "moving" } }],
    ["nudge_to", { movement: "near", pose: "p1", walk: true }, { walk: { label: "near.p1", requested: "moving", reason: "" } }],
  ])("%s %j answers %j", (name, args, result) => {
    const reply = mockStation().command(name, args);
    expect(reply).toMatchObject({ ok: true, result });
  });

  it("edits the pose table and refuses what it cannot do with coded errors", () => {
    const station = mockStation();
    expect(station.command("add_pose", { movement: "near", pose: "p3", from: "p1" }).ok).toBe(true);
    expect(station.command("clone_movement", { source: "near", name: "near-2" }).ok).toBe(true);
    expect(station.command("delete_pose", { movement: "far", pose: "p1" }).ok).toBe(true);
    const rows = station.snapshot().poses.rows.map((row) => row.label);
    expect(rows).toEqual(["near.p1", "near.p2", "near.p3", "near-2.p1", "near-2.p2", "near-2.p3"]);
    expect(station.command("add_pose", { movement: "near", pose: "p3", from: "p1" })).toMatchObject({ ok: false, code: "pose_exists" });
    expect(station.command("set_axis", { movement: "near", pose: "p1", joint: "j1", text: "abc" })).toMatchObject({ ok: false });
    expect(station.command("teach", {})).toMatchObject({ ok: false, code: "unknown_command" });
  });

  it("walks to the teaching position and stays idle, so the run can start at once", () => {
    const { station, poll } = clocked();
    expect(station.command("start", { teach: true })).toMatchObject({ ok: false, code: "invalid_args" });
    station.command("nudge_to", { movement: "far", pose: "p1", walk: true });
    expect(station.command("start", { auto: true, teach: true })).toEqual({
      ok: true,
      result: { teach: true, movement: "near", pose: "p1", counts: [0, 120, -40, 0, 30, 0] },
    });
    const after = poll();
    expect([after.state, after.primary.enabled, after.message]).toEqual(["IDLE", true, 'Idle: mount the device on the arm, then press "Start calibration"']);
    expect(station.probeArm()).toMatchObject({ result: { line: "Arm online: read joint counts Joint 1=0 Joint 2=120 Joint 3=-40 Joint 4=0 Joint 5=30 Joint 6=0" } });
    expect(station.command("start", { skip_poses: [], auto_upload: true })).toEqual({ ok: true });
    expect(poll().state).toBe("RUNNING");
  });

  it("opens the manual window after one poll of pending torque, counts it down and closes it on lock", () => {
    const { station, poll, wait } = clocked();
    expect(station.command("release_torque", {})).toEqual({ ok: true });
    expect(window_(poll())).toEqual({ state: "IDLE", manual: { released: false, seconds_left: null, pending: true }, primary: false });
    const open = poll();
    expect(window_(open)).toEqual({ state: "MANUAL", manual: { released: true, seconds_left: 600, pending: false }, primary: false });
    expect(open.message).toContain("600 seconds left");
    wait(599_800);
    expect(poll().manual.seconds_left).toBe(1);
    expect(station.command("start", { skip_poses: [], auto_upload: true })).toMatchObject({ ok: false, code: "arm_busy" });
    expect(station.command("nudge_to", { movement: "near", pose: "p1", walk: true })).toMatchObject({
      ok: true,
      result: { walk: { requested: "refused", reason: expect.stringContaining("cannot walk here right now: Manual teaching") } },
    });
    expect(station.command("release_torque", {})).toEqual({ ok: true });
    expect(station.command("lock_torque", {})).toEqual({ ok: true });
    expect(window_(poll())).toEqual({ state: "MANUAL", manual: { released: true, seconds_left: 1, pending: true }, primary: false });
    const closed = poll();
    expect(window_(closed)).toEqual({ state: "IDLE", manual: { released: false, seconds_left: null, pending: false }, primary: true });
    expect(closed.log.filter((line) => /torque/i.test(line))).toEqual([
      "walk to the safe pose once before releasing torque: park [0, 90, -30, 0, 20, 0] (sync mode).",
      'Torque released (manual teaching window): you can move the arm by hand to the position to record; "Read" and "Record current position" still work.',
      "Manual teaching in progress: the torque is already released, nothing to do",
      "locked the torque and sent the joint move back to the safe pose ([0, 90, -30, 0, 20, 0], sync mode; open loop, no position confirmation)",
    ]);
  });

  it("locks a window that has run out before the next arm operation", () => {
    const { station, poll, wait } = clocked();
    station.command("release_torque", {});
    poll();
    poll();
    wait(600_000);
    expect(poll().manual).toEqual({ released: true, seconds_left: 0, pending: false });
    expect(station.probeArm()).toMatchObject({ ok: true });
    const after = poll();
    expect(window_(after)).toEqual({ state: "IDLE", manual: { released: false, seconds_left: null, pending: false }, primary: true });
    expect(after.log.slice(-3).map((line) => line.slice(0, 40))).toEqual([
      "the manual teaching window hit its limit",
      "locked the torque and sent the joint mov",
      "'Check arm': Arm online: read joint coun",
    ]);
  });

  it("checks the arm: the counts of its last walk, a hand on the arm allowed, a run refused", () => {
    const { station, poll } = clocked();
    expect(station.probeArm()).toEqual({
      ok: true,
      result: { online: true, line: "Arm online: read joint counts Joint 1=0 Joint 2=90 Joint 3=-30 Joint 4=0 Joint 5=20 Joint 6=0" },
    });
    station.command("nudge_to", { movement: "near", pose: "p2", walk: true });
    const walked = station.probeArm();
    expect(probeSchema.safeParse(walked).success).toBe(true);
    expect(walked).toMatchObject({ result: { line: "Arm online: read joint counts Joint 1=15 Joint 2=120 Joint 3=-40 Joint 4=0 Joint 5=30 Joint 6=0" } });
    station.command("release_torque", {});
    expect(station.probeArm()).toMatchObject({ ok: false, code: "arm_busy" });
    poll();
    poll();
    expect(station.probeArm()).toMatchObject({ ok: true });
    station.command("lock_torque", {});
    poll();
    poll();
    station.command("start", { skip_poses: [], auto_upload: false });
    expect(station.probeArm()).toMatchObject({ ok: false, code: "arm_busy", error: expect.stringContaining("cannot read the current pose right now: Calibrating") });
  });
});
