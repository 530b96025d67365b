import { act } from "react";
import "../i18n/i18n";
import { deviceRecord, streamProfiles } from "../mock/mockCamera";
import { DEFAULT_POINT_CLOUD_SETTINGS } from "../pointcloud/settings";
import { DEFAULT_PREFERENCES, type Preferences } from "../preferences/record";
import { useReactHost } from "../testHost";
import { Inspector, type InspectorProps } from "./Inspector";
import { acceptedNumber } from "./numberRules";
import type { DeviceInfoCalls } from "./deviceInfoController";


const reactHost = useReactHost();
const $ = <T extends Element = HTMLElement>(selector: string) => reactHost.element.querySelector<T>(selector);
const $$ = (selector: string) => [...reactHost.element.querySelectorAll<HTMLElement>(selector)];
const byLabel = <T extends Element = HTMLElement>(label: string) => $<T>(`[aria-label="${label}"]`);
const fieldNamed = (label: string) =>
  $$("label.control-field").find((l) => l.querySelector(".field-label")?.textContent === label)?.querySelector("input") ?? null;

const SERIAL = "KVZ7C3E4301A0B1C2D3";
const idleCalls: DeviceInfoCalls = {
  query: () => new Promise(() => {}),
  choosePackage: async () => null,
  upload: async () => null,
};
const idleExposure = { read: () => new Promise<never>(() => {}), apply: () => new Promise<never>(() => {}) };

function setup(overrides: Partial<InspectorProps> = {}, preferences: Partial<Preferences> = {}) {
  const stored: Partial<Preferences>[] = [];
  const visibility: [string, boolean][] = [];
  const props: InspectorProps = {
    device: deviceRecord(SERIAL, 3),
    profiles: streamProfiles(SERIAL),
    primaryProfileIndex: 0,
    setPrimaryProfileIndex: () => {},
    leftProfileIndex: 1,
    setLeftProfileIndex: () => {},
    rightProfileIndex: 2,
    setRightProfileIndex: () => {},
    preferences: { ...DEFAULT_PREFERENCES, ...preferences },
    updatePreferences: (p) => stored.push(p),
    previewAvailable: true,
    capabilitiesKnown: true,
    views: [
      { id: "pseudoColor", label: "Pseudo color", visible: true },
      { id: "left", label: "Left IR", visible: false },
      { id: "pointCloud", label: "Point cloud", visible: true },
    ],
    setViewVisible: (id, visible) => visibility.push([id, visible]),
    effectiveDepthRange: { minMm: 321, maxMm: 4321 },
    pointCloudSettings: { ...DEFAULT_POINT_CLOUD_SETTINGS },
    updatePointCloudSettings: () => {},
    exposureCalls: idleExposure,
    deviceCalls: idleCalls,
    ...overrides,
  };
  return { props, stored, visibility, render: () => reactHost.render(<Inspector {...props} />) };
}

const depthProfileIndex = () => streamProfiles(SERIAL).find((p) => p.streamId === 1)!.profileIndex;

async function type(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("inspector", () => {
  it("shows the last rendered range, disabled, while the range is automatic", async () => {
    const s = setup({ primaryProfileIndex: depthProfileIndex() });
    await s.render();
    const min = fieldNamed("Minimum depth (mm)")!;
    const max = fieldNamed("Maximum depth (mm)")!;
    expect([min.value, max.value, min.disabled, max.disabled]).toEqual(["321", "4321", true, true]);
  });

  it("shows and stores the fixed range when automatic range is off, only as an integer from 0 to 10000", async () => {
    const s = setup({ primaryProfileIndex: depthProfileIndex() }, { autoDepthRange: false });
    await s.render();
    const min = fieldNamed("Minimum depth (mm)")!;
    expect(min.value).toBe("200");
    await act(async () => min.focus());
    for (const text of ["", "-1", "2.5", "10001", "abc", "350"]) await type(min, text);
    expect(s.stored).toEqual([{ previewMinDistanceMm: 350 }]);
  });

  it("keeps the field's own text while focused, puts back the value on leaving and leaves on Enter", async () => {
    const s = setup({ primaryProfileIndex: depthProfileIndex() }, { autoDepthRange: false });
    await s.render();
    const min = fieldNamed("Minimum depth (mm)")!;
    await act(async () => min.focus());
    await type(min, "20000");
    expect(min.value).toBe("20000");
    expect(s.stored).toEqual([]);
    await act(async () => min.blur());
    expect(min.value).toBe("200");
    await act(async () => min.focus());
    await type(min, "04");
    await act(async () => void min.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(document.activeElement).not.toBe(min);
    expect(s.stored.at(-1)).toEqual({ previewMinDistanceMm: 4 });
  });

  it.each([
    ["", { min: 0, max: 10, integer: true }, null],
    ["3", { min: 0, max: 10, integer: true }, 3],
    ["3.5", { min: 0, max: 10, integer: true }, null],
    ["3.5", { min: 0, max: 10 }, 3.5],
    ["11", { min: 0, max: 10 }, null],
    ["Infinity", { min: 0, max: Infinity }, null],
  ])("accepts %j within %j as %j", (text, bounds, value) => {
    expect(acceptedNumber(text, bounds)).toBe(value);
  });

  it("resets each filter group, and only while it is on", async () => {
    const on = setup({ primaryProfileIndex: depthProfileIndex() }, { spatialFilter: true, holeFilling: true, spatialFilterDeltaMm: 5, holeFillingRadius: 1 });
    await on.render();
    await act(async () => byLabel("Spatial filter")!.querySelector("button")!.click());
    await act(async () => byLabel("Hole filling")!.querySelector("button")!.click());
    expect(on.stored).toEqual([{ spatialFilterDeltaMm: 80 }, { holeFillingRadius: 8, holeFillingDeltaMm: 200 }]);
    const off = setup({ primaryProfileIndex: depthProfileIndex() });
    await off.render();
    expect($$("fieldset button").filter((b) => b.textContent?.startsWith("Reset")).map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true]);
  });

  it.each([
    ["with a device", {}, "Stream unavailable"],
    ["without a device", { device: null }, "Views become available once a live session runs."],
    ["while capabilities are unknown", { capabilitiesKnown: false }, "INITIALIZING PELVARON"],
  ])("writes the row of a view not in the list %s", async (_name, overrides, text) => {
    const s = setup(overrides);
    await s.render();
    await act(async () => $<HTMLButtonElement>('[data-tab="right"]')!.click());
    expect($(".view-row")!.textContent).toBe(text);
    expect($('[data-tab="right"] [data-visible]')).toBeNull();
    expect($('[data-tab="left"] [data-visible]')!.getAttribute("data-visible")).toBe("false");
  });

  it("labels the profiles and switches a view in the list", async () => {
    const s = setup();
    await s.render();
    const profile = streamProfiles(SERIAL).find((p) => p.profileIndex === 0)!;
    expect(byLabel("Depth")!.textContent).toBe(`${profile.stream} · ${profile.nativeFormat} · ${profile.width}×${profile.height} @ ${profile.fps}`);
    await act(async () => $<HTMLButtonElement>('[data-tab="left"]')!.click());
    await act(async () => byLabel<HTMLButtonElement>("Show Left IR")!.click());
    expect(s.visibility).toEqual([["left", true]]);
  });

  it("opens and closes the exposure and device sections, closed at first", async () => {
    const s = setup();
    await s.render();
    const headers = $$("section > div > button[aria-expanded]");
    expect(headers.map((h) => h.getAttribute("aria-expanded"))).toEqual(["true", "false", "false"]);
    await act(async () => headers[2].click());
    expect(headers[2].getAttribute("aria-expanded")).toBe("true");
    expect($("[data-fact='Serial number'] dd")!.textContent).toBe(SERIAL);
  });
});
