import { act } from "react";
import { DEFAULT_PREFERENCES } from "../preferences/record";
import { useReactHost } from "../testHost";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import { StationSnapshotSchema, fetchStationSnapshot, type CommandOutcome } from "./station-client";
import { StationView } from "./StationView";
import type { StationCalls } from "./stationPoll";
import type { ServoApi } from "./ServoCard";
import { sampleSnapshot, without } from "./testing/snapshots";

vi.setConfig({ testTimeout: 20_000 });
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

async function mount(calls: StationCalls, extra: { onCalibrationDeployed?: () => void; servoApi?: ServoApi } = {}) {
  await host.render(
    <StationView
      calls={calls}
      detect={async () => ({ ok: false, error: "no board" })}
      servoApi={extra.servoApi}
      onCalibrationDeployed={extra.onCalibrationDeployed ?? (() => {})}
      preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: ["a", "z"], autoUploadCalibration: true }}
      updatePreferences={() => {}}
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
});
