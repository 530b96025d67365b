import { act } from "react";
import { DEFAULT_PREFERENCES, type Preferences } from "../preferences/record";
import { useReactHost } from "../testHost";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import { StationSnapshotSchema, fetchStationSnapshot, type CommandOutcome } from "./station-client";
import { StationView } from "./StationView";
import type { StationCalls } from "./stationPoll";
import type { ServoApi } from "./ServoCard";
import { actOnCell, afterAnswer, typeInto } from "./testing/cellInput";
import { sampleSnapshot, sampleWithCell, without } from "./testing/snapshots";

const host = useReactHost();
const $ = (selector: string) => host.element.querySelector<HTMLElement>(selector);
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

function station(first: Record<string, unknown> | Error) {
  let current = first;
  const command = vi.fn(async (_name: string, _args: Record<string, unknown>): Promise<CommandOutcome> => ({ ok: true }));
  const calls = {
    snapshot: vi.fn(async () => {
      if (current instanceof Error) throw current;
      return StationSnapshotSchema.parse(current);
    }),
    command,
  };
  return { calls, command, set: (next: Record<string, unknown> | Error) => (current = next) };
}

interface MountExtra {
  onCalibrationDeployed?: () => void;
  detect?: () => Promise<unknown>;
  servoApi?: ServoApi;
  updatePreferences?: (change: Partial<Preferences>) => void;
}

async function mount(calls: StationCalls, extra: MountExtra = {}) {
  await host.render(
    <StationView
      calls={calls}
      detect={extra.detect ?? (async () => ({ ok: false, error: "no board" }))}
      servoApi={extra.servoApi}
      onCalibrationDeployed={extra.onCalibrationDeployed ?? (() => {})}
      preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: ["a", "z"], autoUploadCalibration: true }}
      updatePreferences={extra.updatePreferences ?? (() => {})}
      onPictureChange={() => {}}
      primaryStreamId={1}
      onFrameError={() => {}}
      streamReason={null}
    />,
  );
  await advance(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  window.location.hash = "";
});
afterEach(async () => {
  await host.unmount();
  vi.useRealTimers();
  removeBridge();
});

const logLines = () => [...host.element.querySelectorAll(".diagnostics li")].map((line) => line.textContent);
const uploading = (line: string) => sampleSnapshot({ deploy: { state: "deploying", line } });

describe("station view", () => {
  it("shows the waiting line until the first snapshot, unreachable after a failure before it", async () => {
    const s = station(new Error("down"));
    await mount(s.calls);
    expect($('[role="status"]')!.textContent).toBe("Cannot reach the calibration bridge");
    s.set(sampleSnapshot());
    await advance(500);
    expect($('[role="status"]')).toBeNull();
    expect($("[data-station-status]")!.textContent).toContain("Idle");
    s.set(new Error("down again"));
    await advance(500);
    expect($("[data-station-status]")).not.toBeNull();
  });

  it("starts a run skipping only excluded rows and follows the mode in the hash", async () => {
    const s = station(sampleSnapshot());
    await mount(s.calls);
    await act(async () => $("[data-primary]")!.click());
    expect(s.command).toHaveBeenCalledWith("start", { skip_poses: ["a"], auto_upload: true });
    await act(async () => $('[data-mode="teach"]')!.click());
    expect(window.location.hash).toBe("#teach");
    expect($('[data-mode="teach"]')!.getAttribute("aria-pressed")).toBe("true");
  });

  it("acts once on a deployment it watched: depth picture and the callback", async () => {
    const deploy = (state: string) => sampleSnapshot({ result: { ok: true, line: "", run_dir: "" }, deploy: { state, line: "" } });
    const s = station(deploy("deploying"));
    const deployed = vi.fn();
    await mount(s.calls, { onCalibrationDeployed: deployed });
    s.set(deploy("done"));
    await advance(1500);
    expect(deployed).toHaveBeenCalledTimes(1);
    expect(s.command.mock.calls.filter(([name]) => name === "set_view_mode")).toEqual([["set_view_mode", { mode: "depth" }]]);
  });

  it("shows the snapshot's picture and switches it through the station", async () => {
    const s = station(sampleSnapshot());
    await mount(s.calls);
    const panes = () => [...host.element.querySelectorAll<HTMLElement>("[data-pane]")].map((pane) => pane.dataset.pane);
    expect(panes()).toEqual(["left", "right"]);
    await act(async () => $('[data-picture="depth"]')!.click());
    expect(s.command).toHaveBeenCalledWith("set_view_mode", { mode: "depth" });
    s.set(sampleSnapshot({ view: { mode: "depth", pair: true, depth: true } }));
    await advance(500);
    expect(panes()).toEqual(["depth"]);
    expect($("[data-pane-stage]")!.dataset.paneStage).toBe("depth");
    // The station says the depth pane is unavailable: refused with its reason, no picture.
    expect([$('[data-pane="depth"] canvas'), $('[data-pane="depth"]')!.textContent]).toEqual([null, expect.stringContaining("no calibration")]);
    expect($('[data-pane="depth"] figcaption')!.textContent).toBe("Depth");
  });

  it("adds a notice for each new upload line, once however often it is polled", async () => {
    const s = station(uploading(""));
    await mount(s.calls);
    s.set(uploading("copying the package"));
    await advance(1500);
    s.set(uploading("restarting the service"));
    await advance(1000);
    expect(logLines()).toEqual(["Uploaded to board: copying the package", "Uploaded to board: restarting the service"]);
  });

  it("keeps the newest 80 local notices after the snapshot's own log", async () => {
    const s = station(sampleSnapshot({ log: ["station line"] }));
    await mount(s.calls);
    for (let i = 1; i <= 81; i += 1) {
      s.set(sampleSnapshot({ log: ["station line"], deploy: { state: "deploying", line: `step ${i}` } }));
      await advance(500);
    }
    const lines = logLines();
    expect(lines).toHaveLength(81);
    expect(lines.slice(0, 2)).toEqual(["station line", "Uploaded to board: step 2"]);
    expect(lines.at(-1)).toBe("Uploaded to board: step 81");
  });

  it("treats a station reply without a state as no snapshot: unreachable before the first, silent after it", async () => {
    const bridge = installScriptedBridge();
    const command = vi.fn(async (): Promise<CommandOutcome> => ({ ok: true }));
    bridge.reply(without(sampleSnapshot(), "state"));
    const noPorts = async () => ({ ok: false as const, error: "no ports here" });
    const servoApi = { listStationSerialPorts: noPorts } as unknown as ServoApi;
    await mount({ snapshot: fetchStationSnapshot, command }, { servoApi });
    expect($('[role="status"]')!.textContent).toBe("Cannot reach the calibration bridge");
    bridge.reply(sampleSnapshot({ state_label: "Idle and checked" }));
    await advance(500);
    expect($("[data-station-status]")!.textContent).toContain("Idle and checked");
    bridge.reply(without(sampleSnapshot({ state_label: "Broken" }), "state"));
    await advance(500);
    expect($("[data-station-status]")!.textContent).toContain("Idle and checked");
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual(["station_snapshot", "station_snapshot", "station_snapshot"]);
  });

  // The pose table inside the whole screen: the poll after an ok answer may
  // fail (or be overtaken by another command's finish), so the snapshot keeps
  // the count from before the edit for up to a poll interval.
  it.each([
    ["Enter once the answer is drawn, the poll after it lost", "drawn", "Enter"],
    ["leaving the cell five microtask turns after the answer", "undrawn", "leave"],
  ] as const)("a trim answered in Teach mode is sent once: %s", async (_name, timing, action) => {
    window.location.hash = "teach";
    const s = station(sampleSnapshot());
    const answers: Array<(outcome: CommandOutcome) => void> = [];
    s.command.mockImplementation((name) => (name === "set_axis" ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve({ ok: true })));
    await mount(s.calls);
    const cell = () => $('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]') as HTMLInputElement;
    await typeInto(cell(), "+50");
    await act(async () => actOnCell(cell(), "Enter"));
    s.set(new Error("poll lost"));
    await afterAnswer(() => answers[0]!({ ok: true, result: { after: 52, joint: "j2", reloaded: true } }), () => actOnCell(cell(), action), timing);
    expect({ sent: s.command.mock.calls.filter(([name]) => name === "set_axis"), shown: cell().value }).toEqual({
      sent: [["set_axis", { movement: "cal", pose: "p2", joint: "j2", text: "+50" }]],
      shown: "52",
    });
  });

  const button = (name: string) => [...host.element.querySelectorAll<HTMLButtonElement>("button")].find((candidate) => candidate.textContent === name);

  // After the answer, what the cell shows is what Enter sends and what leaving
  // compares with: the poll after the answer brings 52, or it is lost and the
  // cell shows the 52 written until a configuration loaded on the Servo
  // device card rebuilds the rows with the cell holding 2.
  const servo = {
    listStationSerialPorts: async () => ({ ok: true as const, result: { configPath: "/etc/station/rig.toml", currentPort: "", configBaselineMm: 50, ports: [], note: null } }),
    loadStationConfig: async () => ({ ok: true as const, result: null }),
  } as unknown as ServoApi;
  it.each([
    ["the poll after the answer shows 52, then Enter", "52", "52", sampleWithCell("b", 1, "52"), [], "Enter"],
    ["the poll after the answer lost, then 2 typed and the cell left", "2", "2", new Error("poll lost"), ["type 2"], "leave"],
    ["the poll after the answer lost, a configuration loaded whose poll shows 2, then Enter", "2", "2", new Error("poll lost"), ["load"], "Enter"],
  ] as const)("a trim answered 52 in Teach mode, %s: sends %j and shows %j", async (_name, sent, shown, afterAnswer, steps, action) => {
    window.location.hash = "teach";
    const s = station(sampleSnapshot());
    const answers: Array<(outcome: CommandOutcome) => void> = [];
    s.command.mockImplementation((name) => (name === "set_axis" ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve({ ok: true })));
    await mount(s.calls, { servoApi: servo });
    const cell = () => $('[data-movement="cal"][data-pose="p2"] [data-joint="j2"]') as HTMLInputElement;
    await typeInto(cell(), "+50");
    await act(async () => actOnCell(cell(), "Enter"));
    s.set(afterAnswer);
    await act(async () => answers[0]!({ ok: true, result: { after: 52, joint: "j2", reloaded: true } }));
    for (const step of steps) {
      if (step === "type 2") await typeInto(cell(), "2");
      else {
        await act(async () => button("Load and apply")!.click());
        s.set(sampleSnapshot());
        await advance(500);
      }
    }
    await act(async () => actOnCell(cell(), action));
    expect({ sent: s.command.mock.calls.filter(([name]) => name === "set_axis").map(([, args]) => args.text), shown: cell().value }).toEqual({
      sent: ["+50", sent],
      shown,
    });
  });

  it.each([
    ["calib", ["Servo device"]],
    ["teach", ["Views", "Poses", "Servo device"]],
  ])("in %s mode the cards %j collapse and expand, keeping their body mounted", async (mode, titles) => {
    window.location.hash = mode;
    await mount(station(sampleSnapshot()).calls);
    const toggles = () => [...host.element.querySelectorAll<HTMLButtonElement>(".station-card-header__toggle")];
    const titleOf = (toggle: HTMLElement) => toggle.closest("section")!.querySelector("h3")!.textContent;
    expect(toggles().map(titleOf)).toEqual(titles);
    const first = toggles()[0];
    const body = first.closest("header")!.nextElementSibling as HTMLElement;
    expect([first.textContent, first.getAttribute("aria-label"), body.hidden || body.classList.contains("hidden")]).toEqual(["−", "Collapse this panel", false]);
    await act(async () => first.click());
    expect([first.textContent, first.getAttribute("aria-label"), body.classList.contains("hidden"), body.hasAttribute("inert")]).toEqual(["+", "Expand this panel", true, true]);
    expect(body.isConnected).toBe(true);
    await act(async () => first.click());
    expect(body.classList.contains("hidden")).toBe(false);
  });

  it.each([
    ["idle with a result to upload", { result: { ok: true, line: "done", run_dir: "/r" }, deploy: { state: "failed", line: "" } }, { stop: false, deploy: true, primary: true, hint: null }],
    ["uploading", { result: { ok: true, line: "done", run_dir: "/r" }, deploy: { state: "deploying", line: "" } }, { stop: false, deploy: false, primary: true, hint: null }],
    [
      "running",
      { state: "RUNNING", primary: { action: "wait", label: "Calibrating", enabled: false } },
      { stop: true, deploy: false, primary: false, hint: "No primary action is available (a run is in progress, or the arm is held by hand)." },
    ],
    ["held by hand", { state: "MANUAL", manual: { released: true, seconds_left: 30, pending: false } }, { stop: false, deploy: false, primary: false, hint: null }],
    [
      "ready to continue",
      { primary: { action: "continue", label: "Continue to next unit", enabled: true } },
      { stop: false, deploy: false, primary: true, hint: "Start the next unit once the rig has been reloaded." },
    ],
  ])("calibrate mode %s: stop, upload, primary button and hint", async (_name, overrides, expected) => {
    await mount(station(sampleSnapshot(overrides)).calls);
    const primary = $("[data-primary]") as HTMLButtonElement;
    const hint = primary.nextElementSibling?.tagName === "P" ? primary.nextElementSibling.textContent : null;
    expect({ stop: button("Stop") !== undefined, deploy: button("Upload to board and load") !== undefined, primary: !primary.disabled, hint }).toEqual(expected);
  });

  it("stops through the status card and says what the auto-upload box now does", async () => {
    const s = station(sampleSnapshot({ state: "RUNNING", primary: { action: "wait", label: "Calibrating", enabled: false } }));
    const updatePreferences = vi.fn();
    await mount(s.calls, { updatePreferences });
    await act(async () => button("Stop")!.click());
    expect(s.command).toHaveBeenCalledWith("stop", {});
    s.set(sampleSnapshot());
    await advance(500);
    const [automatic] = host.element.querySelectorAll<HTMLInputElement>("[data-station-run] input[type=checkbox]");
    await act(async () => automatic.click());
    const upload = host.element.querySelectorAll<HTMLInputElement>("[data-station-run] input[type=checkbox]")[1];
    await act(async () => upload.click());
    expect(updatePreferences).toHaveBeenCalledWith({ autoUploadCalibration: false });
    expect(logLines().at(-1)).toBe("Off: upload manually from the result after a successful run.");
  });

  it.each([
    ["the primary button", () => $("[data-primary]")!.click()],
    ["the automatic-mode box", () => host.element.querySelector<HTMLInputElement>("[data-station-run] input[type=checkbox]")!.click()],
  ])("runs the board-in-frame check after Teach position until %s stops it", async (_name, stop) => {
    const s = station(sampleSnapshot());
    const detect = vi.fn(async () => ({ ok: false, error: "no board" }));
    await mount(s.calls, { detect });
    await act(async () => host.element.querySelector<HTMLInputElement>("[data-station-run] input[type=checkbox]")!.click());
    await act(async () => button("Teach position")!.click());
    await advance(0);
    expect(s.command).toHaveBeenCalledWith("start", { auto: true, teach: true });
    expect([detect.mock.calls.length, $("[data-teach-detection]")?.textContent, $('[data-pane="left"] [data-teach-frame]') !== null]).toEqual([
      1,
      "Board not found yet: no board",
      true,
    ]);
    await advance(1200);
    expect(detect).toHaveBeenCalledTimes(2);
    await act(async () => stop());
    await advance(2500);
    expect([detect.mock.calls.length, $("[data-teach-detection]"), $("[data-teach-frame]")]).toEqual([2, null, null]);
  });
});
