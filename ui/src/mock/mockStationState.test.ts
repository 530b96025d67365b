import { describe, expect, it } from "vitest";
import { commandContract } from "../api/contract";
import { mockStation } from "./mockStationState";

const snapshotSchema = commandContract.station_snapshot.reply as Exclude<(typeof commandContract)["station_snapshot"]["reply"], string>;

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
    expect(station.command("start", { skip_poses: ["far/p1"], auto_upload: true })).toEqual({ ok: true });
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
    ["nudge_to", { movement: "near", pose: "p1", joint: "j2", text: "7" }, { after: 7, walk: { label: "near/p1", requested: "moving" } }],
    ["nudge_to", { movement: "near", pose: "p1", walk: true }, { walk: { label: "near/p1", requested: "moving", reason: "" } }],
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
    expect(rows).toEqual(["near/p1", "near/p2", "near/p3", "near-2/p1", "near-2/p2", "near-2/p3"]);
    expect(station.command("add_pose", { movement: "near", pose: "p3", from: "p1" })).toMatchObject({ ok: false, code: "pose_exists" });
    expect(station.command("set_axis", { movement: "near", pose: "p1", joint: "j1", text: "abc" })).toMatchObject({ ok: false });
    expect(station.command("release_torque", {})).toMatchObject({ ok: false, code: "unknown_command" });
  });
});
