import { act } from "react";
import { useReactHost } from "../testHost";
import { PosesTable } from "./PosesTable";
import { StationSnapshotSchema, type CommandOutcome } from "./station-client";
import { actOnCell, afterAnswer, typeInto } from "./testing/cellInput";
import { sampleSnapshot, sampleWithCell } from "./testing/snapshots";

const host = useReactHost();
const $ = (selector: string) => host.element.querySelector<HTMLElement>(selector);

async function mount(overrides: Record<string, unknown> = {}, reply: CommandOutcome = { ok: true }) {
  const send = vi.fn(async (_name: string, _args: Record<string, unknown>) => reply);
  const setExcluded = vi.fn();
  await host.render(
    <PosesTable snapshot={StationSnapshotSchema.parse(sampleSnapshot(overrides))} automatic={false} excluded={["a"]} setExcluded={setExcluded} send={send} />,
  );
  return { send, setExcluded };
}
const key = (element: HTMLElement, name: string) =>
  act(async () => void element.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true })));
const click = (selector: string) => act(async () => $(selector)!.click());

afterEach(() => host.unmount());

describe("pose table", () => {
  it("Enter in an unedited cell sends set_axis with the cell's own text and shows the clamped notice", async () => {
    const { send } = await mount({}, { ok: true, result: { after: 1000, joint: "j2", clamped: true, reloaded: false } });
    await key($('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]')!, "Enter");
    expect(send).toHaveBeenCalledWith("set_axis", { movement: "cal", pose: "p2", joint: "j2", text: "2" });
    expect(host.element.textContent).toContain("1000");
  });

  it.each([
    ["clamped", { after: 1000, joint: "j2", clamped: true, reloaded: true }, "Saved; the written count is 1000 (clamped to the allowed range)."],
    ["not reloaded", { after: 2, reloaded: false }, "Saved; the running job keeps the poses it started with — the next Start calibration uses this."],
    [
      "clamped and not reloaded",
      { after: -1000, clamped: true, reloaded: false },
      "Saved; the written count is -1000 (clamped to the allowed range). Saved; the running job keeps the poses it started with — the next Start calibration uses this.",
    ],
    ["neither", { after: 2, clamped: false, reloaded: true }, ""],
  ])("a %s set_axis answer shows its notice", async (_name, result, notice) => {
    await mount({}, { ok: true, result });
    await key($('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]')!, "Enter");
    expect($('[role="status"]')?.textContent ?? "").toBe(notice);
  });

  // The backend applies a trim to the count it finds, so a commit that went
  // out twice would move the cell (and, walking, the arm) twice as far.
  it.each([
    ["Enter, then leaving the cell", ["Enter", "leave"]],
    ["Enter twice", ["Enter", "Enter"]],
    ["Enter twice, then leaving the cell", ["Enter", "Enter", "leave"]],
  ])("a trim committed by %s before the answer is sent once; a second edit is sent again", async (_name, actions) => {
    const answers: Array<(outcome: CommandOutcome) => void> = [];
    const send = vi.fn((_name: string, _args: Record<string, unknown>) => new Promise<CommandOutcome>((resolve) => answers.push(resolve)));
    await host.render(
      <PosesTable snapshot={StationSnapshotSchema.parse(sampleSnapshot())} automatic={false} excluded={[]} setExcluded={() => {}} send={send} />,
    );
    const cell = () => $('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]') as HTMLInputElement;
    const trim = { movement: "cal", pose: "p2", joint: "j2", text: "+50" };
    await typeInto(cell(), "+50");
    for (const action of actions) {
      if (action === "Enter") await key(cell(), "Enter");
      else await act(async () => void cell().dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    }
    expect(send.mock.calls).toEqual([["set_axis", trim]]);
    await act(async () => answers[0]!({ ok: true, result: { after: 52, joint: "j2", reloaded: true } }));
    expect(cell().dataset.dirty).toBe("false");
    await act(async () => void cell().dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await typeInto(cell(), "+50");
    await key(cell(), "Enter");
    expect(send.mock.calls).toEqual([
      ["set_axis", trim],
      ["set_axis", trim],
    ]);
  });

  // After an ok answer the cell shows the count written, while the snapshot
  // still holds the count before it until a poll brings the new one. Neither
  // that older count nor the answered trim may go out again: the first would
  // undo the edit, the second move the count (and a walking arm) twice.
  it.each([
    ["a trim, then Enter once the answer is drawn", "+50", 52, "drawn", "Enter"],
    ["a trim, then Enter before the answer is drawn", "+50", 52, "undrawn", "Enter"],
    ["a trim, then leaving the cell before the answer is drawn", "+50", 52, "undrawn", "leave"],
    ["nothing typed, answered clamped, then Enter once the answer is drawn", null, 1000, "drawn", "Enter"],
  ] as const)("%s sends nothing more and the cell keeps the count written", async (_name, typed, after, timing, action) => {
    const answers: Array<(outcome: CommandOutcome) => void> = [];
    const send = vi.fn((_name: string, _args: Record<string, unknown>) => new Promise<CommandOutcome>((resolve) => answers.push(resolve)));
    await host.render(
      <PosesTable snapshot={StationSnapshotSchema.parse(sampleSnapshot())} automatic={false} excluded={[]} setExcluded={() => {}} send={send} />,
    );
    const cell = () => $('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]') as HTMLInputElement;
    if (typed !== null) await typeInto(cell(), typed);
    await key(cell(), "Enter");
    await afterAnswer(() => answers[0]!({ ok: true, result: { after, joint: "j2", clamped: after === 1000, reloaded: true } }), () => actOnCell(cell(), action), timing);
    expect({ sent: send.mock.calls, shown: cell().value }).toEqual({
      sent: [["set_axis", { movement: "cal", pose: "p2", joint: "j2", text: typed ?? "2" }]],
      shown: String(after),
    });
  });

  // A trim "+50" on cal/p2's j2 (text "2") answered 52, the table alone; the
  // snapshot then changes only when the test says so.
  async function answeredTrim(walking = false) {
    const answers: Array<(outcome: CommandOutcome) => void> = [];
    const send = vi.fn((_name: string, _args: Record<string, unknown>) => new Promise<CommandOutcome>((resolve) => answers.push(resolve)));
    const answer = (result: unknown = undefined) => act(async () => answers.at(-1)!({ ok: true, result }));
    const show = (snapshot: Record<string, unknown>) =>
      host.render(
        <PosesTable snapshot={StationSnapshotSchema.parse(snapshot)} automatic={false} excluded={[]} setExcluded={() => {}} send={send} />,
      );
    await show(sampleSnapshot());
    const cell = () => $('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]') as HTMLInputElement;
    if (walking) {
      await click('[data-movement="cal"][data-pose="p2"] [data-sync="off"]');
      await answer();
    }
    await typeInto(cell(), "+50");
    await key(cell(), "Enter");
    await answer({ after: 52, joint: "j2", reloaded: true });
    const edits = () => send.mock.calls.filter(([, args]) => args.joint !== undefined).map(([name, args]) => [name, args.text]);
    return { send, answer, show, cell, edits };
  }

  // Once a snapshot arrives after the commit, Enter with nothing typed sends
  // what the cell shows, as in any unedited cell; walking, that walks the arm
  // to the count shown.
  it.each([
    ["off", "set_axis"],
    ["on", "nudge_to"],
  ] as const)("with edit-walks-the-arm %s, Enter after an answered trim and a poll showing 52 sends 52 through %s", async (toggle, name) => {
    const { show, cell, edits } = await answeredTrim(toggle === "on");
    await show(sampleWithCell("b", 1, "52"));
    await key(cell(), "Enter");
    expect(edits()).toEqual([
      [name, "+50"],
      [name, "52"],
    ]);
  });

  // The count this table wrote stands for the snapshot's only while the
  // snapshot still shows the text it was written over: once the station has
  // shown anything else in that cell, an older text coming back is the file's.
  it.each([
    ["a poll showing 52, then one showing 2 again", [sampleWithCell("b", 1, "52"), sampleWithCell("b", 1, "2")]],
    ["a poll without the pose, then the pose back with 2", [sampleWithCell("b", 1, null), sampleWithCell("b", 1, "2")]],
    ["the pose deleted here, then back with 2 before a poll showed it gone", ["delete", sampleWithCell("b", 1, "2")]],
  ] as const)("after an answered trim and %s, the cell shows 2 and Enter sends 2", async (_name, history) => {
    const { send, answer, show, cell, edits } = await answeredTrim();
    for (const step of history) {
      if (step !== "delete") {
        await show(step);
        continue;
      }
      await click('[data-delete="b"]');
      await click('[data-delete-ok="b"]');
      await answer();
    }
    expect(cell().value).toBe("2");
    await key(cell(), "Enter");
    expect(edits()).toEqual([
      ["set_axis", "+50"],
      ["set_axis", "2"],
    ]);
    expect(send.mock.calls.filter(([name]) => name === "delete_pose")).toHaveLength(history.filter((step) => step === "delete").length);
  });

  // Before the next poll the cell shows 52 over a snapshot that still holds 2:
  // leaving compares the typed text with the 52 shown.
  it.each([
    ["2", [["set_axis", "+50"], ["set_axis", "2"]], "2"],
    [" 52 ", [["set_axis", "+50"]], "52"],
  ])("after an answered trim, typing %j and leaving the cell sends %j", async (typed, sent, shown) => {
    const { cell, edits } = await answeredTrim();
    await typeInto(cell(), typed);
    await act(async () => actOnCell(cell(), "leave"));
    expect({ sent: edits(), dirty: cell().dataset.dirty, shown: cell().value.trim() }).toEqual({ sent, dirty: String(typed === "2"), shown });
  });

  // A cell commit through nudge_to shows the walk message; turning the toggle
  // on shows the same, except that an unchanged walk reads as already queued.
  const queuedAlready = "Edit-walks-the-arm: cal/p1's target is already in the walk queue (in flight or waiting, same target), so it was not queued again.";
  it.each([
    ["moving", "Edit-walks-the-arm: walking to cal/p1", null],
    ["queued", "Edit-walks-the-arm: cal/p1 queued behind the walk in flight (only the last one is kept)", null],
    ["replaced", "Edit-walks-the-arm: cal/p1 replaced the queued pose (only the last one is walked)", null],
    ["refused", "Saved; the arm did not walk this time: the arm is busy", null],
    ["unchanged", "The count did not change, so nothing moved.", queuedAlready],
  ])("a %s walk shows its message in the table", async (requested, message, onToggle) => {
    const walk = { label: "cal/p1", requested, reason: "the arm is busy" };
    const { send } = await mount({}, { ok: true, result: { after: 2, reloaded: true, walk } });
    await click('[data-movement="cal"][data-pose="p1"] [data-sync="off"]');
    expect($('[role="status"]')!.textContent).toBe(onToggle ?? message);
    await key($('[data-movement="cal"][data-pose="p1"] [data-joint="j2"]')!, "Enter");
    expect(send.mock.calls).toEqual([
      ["nudge_to", { movement: "cal", pose: "p1", walk: true }],
      ["nudge_to", { movement: "cal", pose: "p1", joint: "j2", text: "2" }],
    ]);
    expect($('[role="status"]')!.textContent).toBe(message);
  });

  it.each([
    [["1", "2", "3", "4", "5", "6"], [["nudge_to", { movement: "cal", pose: "p1", walk: true }]]],
    [["1", "2", "3", "4", "5"], []],
  ])("turning the toggle on for cells %j sends %j", async (cells, sent) => {
    const rows = [{ label: "a", movement: "cal", pose: "p1", cells, status: "", running: false }];
    const snapshot = sampleSnapshot();
    const { send } = await mount({ poses: { ...(snapshot.poses as object), rows } });
    await click('[data-sync="off"]');
    expect(send.mock.calls).toEqual(sent);
  });

  const busy = (reason: string) => `Edit-walks-the-arm cannot be turned on now: ${reason}`;
  it.each([
    ["IDLE", {}, null],
    ["TEACHING", {}, null],
    ["COMPUTING", {}, busy("No primary action is available (a run is in progress, or the arm is held by hand).")],
    ["MANUAL", { released: true, seconds_left: 30 }, busy("Release torque (move by hand)")],
    ["IDLE", { pending: true }, busy("Walking back to the safe pose…")],
  ])("in state %s with the manual window %j the toggle is blocked by %j; losing the permission turns it off", async (state, manual, blocked) => {
    const { send } = await mount();
    await click('[data-movement="cal"][data-pose="p1"] [data-sync="off"]');
    expect($('[data-pose="p1"] [data-sync]')!.dataset.sync).toBe("on");
    const snapshot = StationSnapshotSchema.parse(sampleSnapshot({ state, manual: { released: false, seconds_left: null, pending: false, ...manual } }));
    const rerender = (next: typeof snapshot) =>
      host.render(<PosesTable snapshot={next} automatic={false} excluded={["a"]} setExcluded={() => {}} send={send} />);
    await rerender(snapshot);
    const toggle = $('[data-pose="p1"] [data-sync]') as HTMLButtonElement;
    expect([toggle.dataset.sync, toggle.disabled, toggle.disabled ? toggle.title : null]).toEqual(blocked === null ? ["on", false, null] : ["off", true, blocked]);
    await rerender(StationSnapshotSchema.parse(sampleSnapshot()));
    expect(($('[data-pose="p1"] [data-sync]') as HTMLElement).dataset.sync).toBe(blocked === null ? "on" : "off");
  });

  it("turns every toggle off and disables it while a run holds the arm", async () => {
    await mount({ state: "RUNNING" });
    const toggles = [...host.element.querySelectorAll<HTMLButtonElement>("[data-sync]")];
    expect(toggles.map((toggle) => [toggle.dataset.sync, toggle.disabled])).toEqual([
      ["off", true],
      ["off", true],
    ]);
    expect(($("[data-run-toggle]") as HTMLInputElement).disabled).toBe(true);
  });

  it("asks before deleting, Escape cancels, OK sends delete_pose; the run box edits the exclusions", async () => {
    const { send, setExcluded } = await mount();
    await click('[data-delete="b"]');
    expect($('[data-delete-confirm="b"]')?.textContent).toContain("b");
    await key($('[data-delete-ok="b"]')!, "Escape");
    expect($("[data-delete-ok]")).toBeNull();
    expect($("[data-delete-confirm]")).toBeNull();
    await click('[data-delete="b"]');
    await click('[data-delete-ok="b"]');
    expect(send).toHaveBeenCalledWith("delete_pose", { movement: "cal", pose: "p2" });
    await click('[data-run-toggle="a"]');
    expect(setExcluded).toHaveBeenLastCalledWith([]);
    await click('[data-run-toggle="b"]');
    expect(setExcluded).toHaveBeenLastCalledWith(["a", "b"]);
    expect($("[data-run-summary]")!.dataset.runSummary).toBe("1");
  });
});
