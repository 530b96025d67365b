import { act } from "react";
import "../i18n/i18n";
import { installScriptedBridge, removeBridge } from "../api/testBridge";
import type { DeviceRecord } from "../api/schemas";
import { DEFAULT_PREFERENCES, type Preferences } from "../preferences/record";
import { DeviceMenu, type DeviceMenuProps } from "./DeviceMenu";
import { DeviceRail } from "./DeviceRail";
import { TitleBar } from "./TitleBar";
import { shortSerial } from "./shortSerial";
import { useReactHost } from "../testHost";

// The first render pulls in the whole control set; a loaded machine can take seconds.

const reactHost = useReactHost();
let host: HTMLDivElement;
beforeEach(() => {
  host = reactHost.element;
});
afterEach(() => removeBridge());

const render = (node: React.ReactNode) => reactHost.render(node);
const $ = <T extends Element = HTMLElement>(selector: string) => host.querySelector<T>(selector)!;
const byLabel = (label: string) => $<HTMLButtonElement>(`[aria-label="${label}"]`);

function device(id: string, serial: string): DeviceRecord {
  return {
    id,
    serial,
    model: "R7X2",
    usbIdentity: "2bc5:0001",
    firmware: null,
    state: "available",
    backend: "sim",
    controlTransport: "uvcVendor",
    depthFilterControlAvailable: true,
  };
}

const DEVICES = [device("a", "KVZ0123456789ABCDEF"), device("b", "KVZFEDCBA9876543210"), device("c", "KVZ1111222233334444")];

function titleBar(menu: React.ReactNode = <DeviceMenu devices={[]} connectedDeviceId={null} connecting={false} connectableDeviceIds={new Set()} onConnect={() => {}} onDisconnect={() => {}} />) {
  const update = vi.fn<(partial: Partial<Preferences>) => void>();
  const setLocale = vi.fn();
  const props = { resolvedTheme: "light" as const, preferences: { ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }, updatePreferences: update, setLocale, deviceMenu: menu };
  return { props, update, setLocale };
}

function press(target: Element, type: "mousedown" | "dblclick", detail = 1, button = 0) {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, button, detail }));
}

describe("title bar", () => {
  it("starts dragging on a header press, never on an excluded element or a second press", async () => {
    const { bridge } = installScriptedBridge();
    const { props } = titleBar();
    await render(
      <TitleBar {...props} deviceMenu={<div><DeviceMenu devices={DEVICES} connectedDeviceId={null} connecting={false} connectableDeviceIds={new Set()} onConnect={() => {}} onDisconnect={() => {}} /><input aria-label="field" /><span role="button">r</span><select aria-label="sel" /></div>} />,
    );
    const drags = bridge.window.startDragging;
    press($("h1"), "mousedown");
    press($("header"), "mousedown");
    expect(drags).toHaveBeenCalledTimes(2);
    press($("h1"), "mousedown", 2);
    press($("h1"), "mousedown", 1, 2);
    for (const selector of ['[aria-label="Minimize"]', '[aria-label="Connection"] svg', "input", "[role=button]", "select", "[role=combobox]"]) press($(selector), "mousedown");
    await act(async () => byLabel("Connection").click());
    press($("[role=dialog]"), "mousedown");
    expect(drags).toHaveBeenCalledTimes(2);
  });

  it("toggles maximise on a double click on the header, not on the language select or the actions", async () => {
    const { bridge } = installScriptedBridge();
    await render(<TitleBar {...titleBar().props} />);
    press($("[role=combobox]"), "dblclick", 2);
    press($(".titlebar-actions"), "dblclick", 2);
    expect(bridge.window.toggleMaximize).not.toHaveBeenCalled();
    press($("h1"), "dblclick", 2);
    expect(bridge.window.toggleMaximize).toHaveBeenCalledTimes(1);
  });

  it("sends the window buttons to the bridge", async () => {
    const { bridge } = installScriptedBridge();
    await render(<TitleBar {...titleBar().props} />);
    for (const label of ["Minimize", "Maximize or restore", "Close"]) await act(async () => byLabel(label).click());
    expect([bridge.window.minimize, bridge.window.toggleMaximize, bridge.window.close].map((call) => call.mock.calls.length)).toEqual([1, 1, 1]);
  });

  it("is inert outside the desktop runtime: window buttons disabled, presses do nothing", async () => {
    removeBridge();
    await render(<TitleBar {...titleBar().props} />);
    for (const label of ["Minimize", "Maximize or restore", "Close"]) expect(byLabel(label).disabled).toBe(true);
    expect(() => {
      press($("h1"), "mousedown");
      press($("h1"), "dblclick", 2);
    }).not.toThrow();
  });

  it.each([
    ["light", "Dark", "dark"],
    ["dark", "Light", "light"],
  ] as const)("while %s, the theme button is named %s and stores %s", async (resolved, name, stored) => {
    const { props, update } = titleBar();
    await render(<TitleBar {...props} resolvedTheme={resolved} />);
    await act(async () => byLabel(name).click());
    expect(update).toHaveBeenCalledWith({ theme: stored });
  });
});

describe("device menu", () => {
  it.each([
    ["KVZ0123456789ABCDEF", "KVZ01234567"],
    ["KVZ01", "KVZ01"],
    ["ABC0123456789ABCDEF", "ABC0123456789ABCDEF"],
    ["", ""],
  ])("shortens %s to %s", (serial, short) => expect(shortSerial(serial)).toBe(short));

  function menu(overrides: Partial<DeviceMenuProps> = {}) {
    const onConnect = vi.fn();
    const onDisconnect = vi.fn();
    const props: DeviceMenuProps = { devices: DEVICES, connectedDeviceId: "a", connecting: false, connectableDeviceIds: new Set(["a", "b"]), onConnect, onDisconnect, ...overrides };
    return { props, onConnect, onDisconnect };
  }
  const flyout = () => host.querySelector("[role=dialog]");
  const openMenu = () => act(async () => byLabel("Connection").click());

  it("closes on Escape and on a press outside, not on a press inside", async () => {
    await render(<div><p id="outside">x</p><DeviceMenu {...menu().props} /></div>);
    await openMenu();
    expect(flyout()?.getAttribute("aria-label")).toBe("Connection");
    await act(async () => void $("[role=dialog] ul").dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(flyout()).not.toBeNull();
    await act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(flyout()).toBeNull();
    await openMenu();
    await act(async () => void $("#outside").dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(flyout()).toBeNull();
  });

  it("names each entry, disables the non-connectable one and connects only the connectable one", async () => {
    const { props, onConnect } = menu();
    await render(<DeviceMenu {...props} />);
    await openMenu();
    const entries = [...host.querySelectorAll<HTMLButtonElement>("[aria-label='Devices'] button")];
    expect(entries.map((entry) => [entry.getAttribute("aria-label"), entry.getAttribute("aria-disabled")])).toEqual([
      ["Connected: Lumiquart R7X2 KVZ01234567", "false"],
      ["Connect: Lumiquart R7X2 KVZFEDCBA98", "false"],
      ["Connect: Lumiquart R7X2 KVZ11112222", "true"],
    ]);
    for (const entry of entries) await act(async () => entry.click());
    expect(onConnect.mock.calls).toEqual([["b"]]);
    expect(flyout()).not.toBeNull();
  });

  it("gives the disabled entry the needs-profiles tooltip", async () => {
    // jsdom has no ResizeObserver; the tooltip layer only needs it to exist.
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    vi.useFakeTimers();
    try {
      await render(<DeviceMenu {...menu().props} />);
      await openMenu();
      const disabled = host.querySelector("[aria-disabled=true]")!;
      await act(async () => void disabled.dispatchEvent(new FocusEvent("focus", { bubbles: false })));
      await act(async () => void disabled.dispatchEvent(new FocusEvent("focusin", { bubbles: true })));
      await act(async () => void vi.advanceTimersByTime(400));
      expect(document.body.textContent).toContain("This camera reports no usable Depth, Left IR and Right IR profiles.");
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [{ connectedDeviceId: "a", connecting: false }, "Connected", true],
    [{ connectedDeviceId: null, connecting: true }, "Connecting…", false],
    [{ connectedDeviceId: null, connecting: false }, "Disconnected", false],
  ])("with %j shows the status %s and a disconnect button only while connected", async (state, status, disconnect) => {
    const { props, onDisconnect } = menu(state);
    await render(<DeviceMenu {...props} />);
    await openMenu();
    expect($("[role=status]").textContent).toBe(status);
    const button = [...host.querySelectorAll("button")].find((element) => element.textContent === "Disconnect");
    expect(Boolean(button)).toBe(disconnect);
    if (button) await act(async () => button.click());
    expect(onDisconnect).toHaveBeenCalledTimes(disconnect ? 1 : 0);
  });

  it("shows the no-device text without devices", async () => {
    await render(<DeviceMenu {...menu({ devices: [], connectedDeviceId: null }).props} />);
    await openMenu();
    expect(flyout()!.textContent).toContain("No camera connected");
    expect(host.querySelector("[aria-label='Devices']")).toBeNull();
  });
});

describe("device rail", () => {
  it.each([
    [false, "true"],
    [true, "false"],
  ])("with the station open %s marks the mode button pressed %s and calls back", async (stationOpen, pressed) => {
    const open = vi.fn();
    await render(<DeviceRail stationOpen={stationOpen} onOpenPelvaron={open} />);
    expect($("aside").getAttribute("aria-label")).toBe("Modes");
    expect(byLabel("Pelvaron").getAttribute("aria-pressed")).toBe(pressed);
    await act(async () => byLabel("Pelvaron").click());
    expect(open).toHaveBeenCalledTimes(1);
  });

  it.each([
    [false, "false"],
    [true, "true"],
  ])("with the station open %s marks the station button pressed %s and calls back", async (stationOpen, pressed) => {
    const openStation = vi.fn();
    await render(<DeviceRail stationOpen={stationOpen} onOpenPelvaron={vi.fn()} onOpenStation={openStation} />);
    expect(byLabel("Calibration").getAttribute("aria-pressed")).toBe(pressed);
    await act(async () => byLabel("Calibration").click());
    expect(openStation).toHaveBeenCalledTimes(1);
  });

  it("shows no station button without a station screen", async () => {
    await render(<DeviceRail stationOpen={false} onOpenPelvaron={vi.fn()} />);
    expect(host.querySelector("[aria-label='Calibration']")).toBeNull();
  });
});
