import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StationSnapshotSchema, type CommandOutcome, type StationSnapshot } from "./station-client";
import { createStationPoll, type StationPoll, type StationPollState } from "./stationPoll";
import { sampleSnapshot } from "./testing/snapshots";

interface Deferred<T> {
  resolve(value: T): void;
  reject(error: unknown): void;
}

function rig() {
  const polls: Deferred<StationSnapshot>[] = [];
  const commands: { name: string; args: unknown; answer: Deferred<CommandOutcome> }[] = [];
  const states: StationPollState[] = [];
  const seen: StationSnapshot[] = [];
  const poll = createStationPoll({
    calls: {
      snapshot: () => new Promise((resolve, reject) => polls.push({ resolve, reject })),
      command: (name, args) => new Promise((resolve, reject) => commands.push({ name, args, answer: { resolve, reject } })),
    },
    onChange: (state) => states.push(state),
    onSnapshot: (snapshot) => seen.push(snapshot),
    unreachedText: () => "unreached",
  });
  return { poll, polls, commands, states, seen };
}

const snap = (state: string) => StationSnapshotSchema.parse(sampleSnapshot({ state }));
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("station poll", () => {
  let current: StationPoll | null = null;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    current?.stop();
    vi.useRealTimers();
  });

  it("polls at once, then every 500 ms while earlier answers are outstanding, and stops on unmount", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    expect(r.polls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.polls).toHaveLength(4);
    r.poll.stop();
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.polls).toHaveLength(4);
    r.polls[0].resolve(snap("IDLE"));
    await flush();
    expect(r.poll.state().snapshot).toBeNull();
  });

  it("drops an answer that arrives after a later poll's answer", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    await vi.advanceTimersByTimeAsync(500);
    r.polls[1].resolve(snap("RUNNING"));
    await flush();
    r.polls[0].resolve(snap("IDLE"));
    await flush();
    expect(r.poll.state().snapshot?.state).toBe("RUNNING");
    expect(r.seen.map((s) => s.state)).toEqual(["RUNNING"]);
  });

  it("sets unreachable only for a failure newer than the last accepted answer", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    await vi.advanceTimersByTimeAsync(1000);
    r.polls[1].resolve(snap("IDLE"));
    await flush();
    r.polls[0].reject(new Error("old"));
    await flush();
    expect(r.poll.state().unreachable).toBe(false);
    r.polls[2].reject(new Error("new"));
    await flush();
    expect(r.poll.state().unreachable).toBe(true);
  });

  it("drops the answers of polls started before a command ended", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    const sent = r.poll.general("stop", {});
    expect(r.poll.state().running).toEqual(["stop"]);
    r.commands[0].answer.resolve({ ok: true });
    await flush();
    expect(r.polls).toHaveLength(2);
    r.polls[0].resolve(snap("RUNNING"));
    await flush();
    expect(r.poll.state().snapshot).toBeNull();
    r.polls[1].resolve(snap("IDLE"));
    expect(await sent).toEqual({ ok: true });
    expect(r.poll.state()).toMatchObject({ running: [], lastCommandError: null });
    expect(r.poll.state().snapshot?.state).toBe("IDLE");
  });

  it.each([
    ["an error outcome", (d: Deferred<CommandOutcome>) => d.resolve({ ok: false, error: "busy" }), "busy"],
    ["a call failing without an outcome", (d: Deferred<CommandOutcome>) => d.reject(new Error("gone")), "unreached"],
  ])("a general command with %s keeps its error", async (_name, answer, error) => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    const sent = r.poll.general("deploy", {});
    answer(r.commands[0].answer);
    await flush();
    r.polls[1].resolve(snap("IDLE"));
    expect(await sent).toEqual({ ok: false, error });
    expect(r.poll.state().lastCommandError).toBe(error);
  });

  it("counts commands by name and removes the newest occurrence", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    void r.poll.general("start", {});
    void r.poll.pose("set_axis", {});
    void r.poll.general("start", {});
    expect(r.poll.state().running).toEqual(["start", "set_axis", "start"]);
    r.commands[2].answer.resolve({ ok: true });
    await flush();
    r.polls[1].resolve(snap("IDLE"));
    await flush();
    expect(r.poll.state().running).toEqual(["start", "set_axis"]);
  });

  it("pose commands poll only after an ok outcome and leave the command error alone; clone is not busy", async () => {
    const r = rig();
    current = r.poll;
    r.poll.start();
    const failed = r.poll.pose("delete_pose", { movement: "cal", pose: "p1" });
    r.commands[0].answer.resolve({ ok: false, error: "no such pose" });
    expect(await failed).toEqual({ ok: false, error: "no such pose" });
    expect(r.polls).toHaveLength(1);
    expect(r.poll.state().lastCommandError).toBeNull();

    const cloned = r.poll.pose("clone_movement", { source: "cal", name: "cal-2" }, { busy: false });
    expect(r.poll.state().running).toEqual([]);
    r.commands[1].answer.resolve({ ok: true });
    await flush();
    expect(r.polls).toHaveLength(2);
    r.polls[1].resolve(snap("IDLE"));
    expect(await cloned).toEqual({ ok: true });
  });
});
