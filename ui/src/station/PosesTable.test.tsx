import { act } from "react";
import { useReactHost } from "../testHost";
import { PosesTable } from "./PosesTable";
import { StationSnapshotSchema, type CommandOutcome } from "./station-client";
import { sampleSnapshot } from "./testing/snapshots";

vi.setConfig({ testTimeout: 20_000 });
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
    [["1", "2", "3", "4", "5", "6"], [["nudge_to", { movement: "cal", pose: "p1", walk: true }]]],
    [["1", "2", "3", "4", "5"], []],
  ])("turning the toggle on for cells %j sends %j", async (cells, sent) => {
    const rows = [{ label: "a", movement: "cal", pose: "p1", cells, status: "", running: false }];
    const snapshot = sampleSnapshot();
    const { send } = await mount({ poses: { ...(snapshot.poses as object), rows } });
    await click('[data-sync="off"]');
    expect(send.mock.calls).toEqual(sent);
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
    await key($('[data-delete-ok="b"]')!, "Escape");
    expect($("[data-delete-ok]")).toBeNull();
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
