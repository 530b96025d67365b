import { act, StrictMode } from "react";
import { i18n as i18next } from "../i18n/i18n";
import type { BootstrapInfo } from "../api/schemas";
import type { InspectorProps } from "../inspector/Inspector";
import { canvasSink } from "../live/canvasSink";
import { frameStore } from "../live/frameStore";
import { deviceRecord, streamProfiles } from "../mock/mockCamera";
import { useReactHost } from "../testHost";
import { AppShell } from "./AppShell";
import { askBootstrap, settledWithin } from "./earlyBootstrap";
import { commandError, fakeApi, frameSet, streamFrame } from "./testing/fakeApi";

const inspector = vi.hoisted(() => ({ props: null as InspectorProps | null }));
const inspectorRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("../inspector/Inspector", () => ({
  Inspector: (props: InspectorProps) => {
    inspectorRenders.count += 1;
    inspector.props = props;
    return null;
  },
}));
vi.mock("./LazyPointCloudView", () => ({ LazyPointCloudView: () => <div data-cloud-stub /> }));
// The title bar renders exactly when the shell does.
const shellRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("../titlebar/TitleBar", () => ({
  TitleBar: ({ deviceMenu }: { deviceMenu: React.ReactNode }) => {
    shellRenders.count += 1;
    return deviceMenu;
  },
}));

// Each case mounts the whole page; a loaded machine takes seconds for it.

const SERIAL = "KVZ7C3E4301A0B1C2D3";
const device = deviceRecord(SERIAL, 3);
const host = useReactHost();

function bootstrapOf(fields: Partial<BootstrapInfo> = {}): BootstrapInfo {
  return {
    fixture: false,
    runtimeCapabilities: { preview: true, recording: true, deviceControl: true },
    devices: [device],
    profiles: streamProfiles(SERIAL),
    diagnostics: [],
    ...fields,
  };
}

const $ = (selector: string) => host.element.querySelector<HTMLElement>(selector);
const panes = () => [...host.element.querySelectorAll<HTMLElement>("[data-pane]")].map((pane) => pane.dataset.pane);
const emptyTitle = () => $("[data-empty]")?.dataset.empty ?? null;
const liveStatus = () => $(".pelvaron-shell")!.dataset.liveStatus;
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const props = () => inspector.props!;

async function mount(api: ReturnType<typeof fakeApi>) {
  await host.render(
    <StrictMode>
      <AppShell api={api} />
    </StrictMode>,
  );
  await advance(0);
}

async function connect() {
  await act(async () => $('button[aria-label="' + i18next.t("connection.title") + '"]')!.click());
  const option = host.element.querySelector<HTMLButtonElement>(".device-option")!;
  await act(async () => option.click());
  await advance(50);
}

const setVisible = (view: string, visible: boolean) => act(async () => props().setViewVisible(view, visible));

beforeEach(() => {
  vi.useFakeTimers();
  frameStore.clearFrames();
  localStorage.clear();
});

afterEach(async () => {
  await host.unmount();
  vi.useRealTimers();
});

describe("the application shell", () => {
  it("selects the first camera at start without connecting, then streams after a connect with every view off", async () => {
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(async () => bootstrapOf()) });
    await mount(api);
    expect($('[role="status"].loading-overlay')).toBeNull();
    expect(emptyTitle()).toBe("connection.disconnected");
    expect(props().device?.serial).toBe(SERIAL);
    expect(api.startLiveSession).not.toHaveBeenCalled();
    await connect();
    expect(api.startLiveSession).toHaveBeenCalledTimes(1);
    expect(api.startLiveSession).toHaveBeenCalledWith({ serial: SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 });
    expect(emptyTitle()).toBe("workspace.selectView");
    expect(props().views.map((view) => view.id)).toEqual(["pseudoColor", "left", "right", "pointCloud"]);
    for (const view of ["pseudoColor", "left", "right"]) await setVisible(view, true);
    await advance(20);
    expect(panes()).toEqual(["pseudoColor", "left", "right"]);
    expect(api.pollLiveStreamFrames).toHaveBeenLastCalledWith("7", [1, 2, 3], [1, 2, 3]);
  });

  it("renders not the shell but the inspector alone for a second of depth renders, each with a new automatic range", async () => {
    vi.spyOn(canvasSink, "drawRgba").mockImplementation(() => {});
    let token = 0;
    let newest = 0;
    const rgba = new Uint8Array(640 * 400 * 4);
    const api = fakeApi({
      getPelvaronBootstrap: vi.fn(async () => bootstrapOf()),
      pollLiveStreamFrames: vi.fn(async (_id: string, asked: number[]) => (asked.includes(1) ? { sessionId: "7", frames: [streamFrame(1, String(++token))] } : null)),
      // A render takes a camera frame's time.
      getLiveDepthRgba: vi.fn(async () => {
        await new Promise((resolve) => setTimeout(resolve, 33));
        newest = 300 + token;
        return { rgba, minimumDepthMm: newest, maximumDepthMm: 3000, autoRange: true };
      }),
      // The statistics loop, once a second, is the shell's own pace.
      getLiveSessionStatistics: vi.fn(() => new Promise(() => {})),
    });
    await mount(api);
    await connect();
    await setVisible("pseudoColor", true);
    await advance(100);
    const shellBefore = shellRenders.count;
    const rendersBefore = api.getLiveDepthRgba.mock.calls.length;
    const inspectorBefore = inspectorRenders.count;
    const logReadsBefore = api.getDiagnostics.mock.calls.length;
    // Each camera frame's time on its own, so each frame's updates would show as renders.
    for (let frame = 0; frame < 30; ++frame) await advance(33);
    const renders = api.getLiveDepthRgba.mock.calls.length - rendersBefore;
    expect(renders).toBeGreaterThan(20);
    // The device watch's tick in this second read the same log: no render either.
    expect(api.getDiagnostics.mock.calls.length).toBeGreaterThan(logReadsBefore);
    expect(shellRenders.count - shellBefore).toBe(0);
    expect(inspectorRenders.count - inspectorBefore).toBeGreaterThanOrEqual(20);
    expect(props().effectiveDepthRange).toEqual({ minMm: newest, maxMm: 3000 });
  });

  it("focuses the point cloud when the three stream panes are hidden and it stays visible", async () => {
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(async () => bootstrapOf()) });
    await mount(api);
    await connect();
    for (const view of ["pointCloud", "pseudoColor", "left", "right"]) await setVisible(view, true);
    expect(panes()).toEqual(["pointCloud", "pseudoColor", "left", "right"]);
    for (const view of ["pseudoColor", "left", "right"]) await setVisible(view, false);
    expect(panes()).toEqual(["pointCloud"]);
    expect($(".preview-card--focused")).not.toBeNull();
    expect($("[data-cloud-stub]")).not.toBeNull();
  });

  it("clears a focused view that leaves the view list", async () => {
    const noCloud = bootstrapOf({ profiles: streamProfiles(SERIAL).map((p) => ({ ...p, pointCloudSupport: { supported: false, reason: "no cloud" } })) });
    let epoch = "1";
    const api = fakeApi({
      getPelvaronBootstrap: vi.fn(async () => (epoch === "1" ? bootstrapOf() : noCloud)),
      getDeviceChangeEpoch: vi.fn(async () => epoch),
    });
    await mount(api);
    await connect();
    await setVisible("pseudoColor", true);
    await setVisible("pointCloud", true);
    const focus = host.element.querySelector<HTMLButtonElement>(`[data-pane="pointCloud"] button[aria-label="${i18next.t("actions.focusPreview")}"]`)!;
    await act(async () => focus.click());
    expect(panes()).toEqual(["pointCloud"]);
    epoch = "2";
    await advance(1000);
    expect(props().views.map((view) => view.id)).not.toContain("pointCloud");
    expect(panes()).toEqual(["pointCloud", "pseudoColor"]);
    expect($('[data-pane="pointCloud"] [data-status="unsupported"]')).not.toBeNull();
  });

  it("stops the session when the connected camera goes, and restarts it by itself when it comes back", async () => {
    const epochs = ["1"];
    let listed = true;
    const api = fakeApi({
      getPelvaronBootstrap: vi.fn(async () => bootstrapOf(listed ? {} : { devices: [], profiles: [] })),
      getDeviceChangeEpoch: vi.fn(async () => epochs.shift() ?? (listed ? "3" : "2")),
      pollLiveFrameSet: vi.fn(async (_id: string, after?: string) => (after === "101" ? null : frameSet("101"))),
    });
    await mount(api);
    await connect();
    await advance(20);
    expect(liveStatus()).toBe("streaming");
    expect(frameStore.hasFrames()).toBe(true);
    listed = false;
    await advance(1000);
    expect(liveStatus()).toBe("disconnected");
    expect(frameStore.hasFrames()).toBe(false);
    expect(api.stopLiveSession).toHaveBeenCalledWith("7");
    expect(emptyTitle()).toBe("device.noDevice");
    listed = true;
    await advance(1000);
    expect(api.startLiveSession).toHaveBeenCalledTimes(2);
    expect(liveStatus()).toBe("streaming");
  });

  it.each([
    ["listed after the update", async () => bootstrapOf(), true, 0],
    ["not listed", async () => bootstrapOf({ devices: [] }), false, 0],
    ["after a failed refresh", async () => Promise.reject(commandError("DEVICE_REFRESH_FAILED")), false, 1],
  ])("reconnects a camera %s", async (_name, afterUpdate, answer, notices) => {
    let updated = false;
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(() => (updated ? afterUpdate() : Promise.resolve(bootstrapOf()))) });
    await mount(api);
    updated = true;
    let result: unknown;
    await act(async () => {
      result = await props().reconnect!(SERIAL);
    });
    await advance(50);
    expect(result).toBe(answer);
    expect(api.refreshDevices).toHaveBeenCalled();
    expect(api.startLiveSession).toHaveBeenCalledTimes(answer ? 1 : 0);
    await act(async () => props().unlockLogs!());
    const lines = [...host.element.querySelectorAll<HTMLElement>(".log-line")];
    expect(lines.filter((line) => line.textContent?.includes("DEVICE_REFRESH_FAILED"))).toHaveLength(notices);
  });

  // The bundle stands complete when only its folder's flush failed: the
  // export is done, and its warning is logged as one, as a snapshot's is.
  it.each([
    ["its folder could not be flushed", "support bundle written to /home/user/bundle.json, but it may not be on disk yet: cannot sync directory of /home/user/bundle.json: Input/output error (os error 5)"],
    ["it is on disk", undefined],
  ])("logs an export whose bundle was saved but %s", async (_name, warning) => {
    const earlier = { id: "unix-ms:1:0:DEVICE_CONNECTION_CHANGED", timestamp: "unix-ms:1", severity: "info" as const, subsystem: "device", code: "DEVICE_CONNECTION_CHANGED", summaryKey: "logs.deviceChanged", raw: "epoch 0 to 1" };
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(async () => bootstrapOf({ diagnostics: [earlier] })), chooseDiagnosticsExport: vi.fn(async () => warning) });
    await mount(api);
    await act(async () => props().unlockLogs!());
    await act(async () => $('button[aria-label="' + i18next.t("actions.export") + '"]')!.click());
    await advance(0);
    expect(api.chooseDiagnosticsExport).toHaveBeenCalledTimes(1);
    const lines = [...host.element.querySelectorAll<HTMLElement>(".log-line")];
    const shown = lines.map((line) => [line.dataset.severity, line.dataset.subsystem, ...[".log-code", ".log-summary", ".log-raw"].map((part) => line.querySelector(part)?.textContent)]);
    expect(shown).toEqual([
      ["info", "device", "DEVICE_CONNECTION_CHANGED", i18next.t("logs.deviceChanged"), "epoch 0 to 1"],
      ...(warning ? [["warning", "diagnostics", "SUPPORT_BUNDLE_NOT_ON_DISK", "Support bundle saved, but it may not be on disk yet", warning]] : []),
    ]);
    expect($('button[aria-label="' + i18next.t("actions.export") + '"]')!.hasAttribute("disabled")).toBe(false);
  });

  // The bootstrap asked for before the mount is the only one; settled by
  // then, the first render already shows the camera (never the overlay).
  it.each([
    ["settled before the mount", true, false],
    ["still on its way at the mount", false, false],
    ["failed before the mount", true, true],
  ])("starts from a bootstrap %s", async (_name, settledFirst, fails) => {
    let answer: (info: BootstrapInfo) => void = () => {};
    let refuse: (error: unknown) => void = () => {};
    const early = askBootstrap({
      getPelvaronBootstrap: () =>
        new Promise<BootstrapInfo>((resolve, reject) => {
          answer = resolve;
          refuse = reject;
        }),
    });
    const settle = () => (fails ? refuse(commandError("DEVICE_ENUMERATION_FAILED")) : answer(bootstrapOf()));
    if (settledFirst) {
      settle();
      await settledWithin(early);
    }
    const api = fakeApi();
    await host.render(
      <StrictMode>
        <AppShell api={api} earlyBootstrap={early} />
      </StrictMode>,
    );
    const overlayAtMount = $('[role="status"].loading-overlay') !== null;
    if (!settledFirst) await act(async () => settle());
    await advance(0);
    expect(overlayAtMount).toBe(!settledFirst);
    expect($('[role="status"].loading-overlay')).toBeNull();
    expect(api.getPelvaronBootstrap).not.toHaveBeenCalled();
    expect(props().device?.serial).toBe(fails ? undefined : SERIAL);
    expect(emptyTitle()).toBe(fails ? "device.noDevice" : "connection.disconnected");
    await act(async () => props().unlockLogs!());
    const reported = [...host.element.querySelectorAll<HTMLElement>(".log-line")].filter((line) => line.textContent?.includes("DEVICE_ENUMERATION_FAILED"));
    expect(reported).toHaveLength(fails ? 1 : 0);
  });

  it("runs no watch and no session in fixture mode and says so", async () => {
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(async () => bootstrapOf({ fixture: true })) });
    await mount(api);
    await connect();
    await advance(3000);
    expect(api.getDeviceChangeEpoch).not.toHaveBeenCalled();
    expect(api.startLiveSession).not.toHaveBeenCalled();
    expect(emptyTitle()).toBe("workspace.status");
    expect(host.element.textContent).toContain(i18next.t("workspace.statusHint"));
  });
});

describe("the station slot", () => {
  it("opens from the rail's station button and closes from the first button and a finished deployment", async () => {
    const api = fakeApi({ getPelvaronBootstrap: vi.fn(async () => bootstrapOf()) });
    let deployed = () => {};
    const station = vi.fn((slot: { onCalibrationDeployed(): void }) => {
      deployed = slot.onCalibrationDeployed;
      return <div data-station-stub />;
    });
    await host.render(<AppShell api={api} station={station} />);
    await advance(0);
    const rail = (label: string) => $(`aside button[aria-label="${label}"]`)!;
    const click = (label: string) => act(async () => rail(label).click());
    expect($("[data-station-stub]")).toBeNull();
    await click("Calibration");
    expect($("[data-station-stub]")).not.toBeNull();
    expect([rail("Calibration").getAttribute("aria-pressed"), rail("Pelvaron").getAttribute("aria-pressed")]).toEqual(["true", "false"]);
    await click("Pelvaron");
    expect($("[data-station-stub]")).toBeNull();
    await click("Calibration");
    await act(async () => deployed());
    expect($("[data-station-stub]")).toBeNull();
  });
});
