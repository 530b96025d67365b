import { act } from "react";
import type { SerialPortListing } from "../api/schemas";
import { useReactHost } from "../testHost";
import { ServoCard, type ServoApi } from "./ServoCard";

const host = useReactHost();
const $ = (selector: string) => host.element.querySelector<HTMLElement>(selector);

const listing = (fields: Partial<SerialPortListing> = {}): SerialPortListing => ({
  configPath: "/etc/station/rig.toml",
  currentPort: "",
  configBaselineMm: 50.2,
  ports: [],
  note: null,
  ...fields,
});

function fakeApi(first: SerialPortListing) {
  return {
    listStationSerialPorts: vi.fn(async () => ({ ok: true as const, result: first })),
    setStationSerialPort: vi.fn(async (port: string) => ({ ok: true as const, result: { ...first, currentPort: port } })),
    probeStationArm: vi.fn(async () => ({ ok: true as const, result: { online: true, line: "arm online: 6 joints" } })),
    loadStationConfig: vi.fn(async () => ({ ok: true as const, result: null })),
    chooseStationConfig: vi.fn(async () => null),
  } satisfies Record<keyof ServoApi, unknown>;
}

async function mount(api: ReturnType<typeof fakeApi>, addNotice = vi.fn(), onConfigLoaded = vi.fn()) {
  await host.render(<ServoCard api={api as unknown as ServoApi} busy={false} addNotice={addNotice} onConfigLoaded={onConfigLoaded} />);
  return { addNotice, onConfigLoaded };
}

const typeInto = (value: string) =>
  act(async () => {
    const box = $("input")! as HTMLInputElement;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
const press = (text: string) =>
  act(async () => [...host.element.querySelectorAll("button")].find((button) => (button.getAttribute("aria-label") ?? button.textContent) === text)!.click());

afterEach(() => host.unmount());

describe("servo device card", () => {
  it.each([
    [0, "The loaded config does not declare a baseline (expect_baseline_mm)."],
    [null, "The loaded config does not declare a baseline (expect_baseline_mm)."],
    [50.2, "Configured baseline 50.200 mm"],
  ])("baseline %s reads %s", async (mm, line) => {
    await mount(fakeApi(listing({ configBaselineMm: mm })));
    expect($("[data-station-config]")!.textContent).toContain(line);
  });

  it("shows the mismatch and opens the dialog in the typed folder", async () => {
    const api = fakeApi(listing());
    await mount(api);
    await typeInto(" /home/op/rigs/other.toml ");
    expect($("[data-station-config]")!.textContent).toContain("The box says /home/op/rigs/other.toml, but the station is running /etc/station/rig.toml");
    await press("Choose…");
    expect(api.chooseStationConfig).toHaveBeenCalledWith("/home/op/rigs");
  });

  it("refuses an empty path, loads a typed one and adds the probe's line as a notice", async () => {
    const api = fakeApi(listing());
    const { addNotice, onConfigLoaded } = await mount(api);
    await typeInto("  ");
    await press("Load and apply");
    expect($('[role="alert"]')!.textContent).toBe("Type a config file path first.");
    expect(api.loadStationConfig).not.toHaveBeenCalled();
    await typeInto("/etc/station/b.toml");
    await press("Load and apply");
    expect(api.loadStationConfig).toHaveBeenCalledWith("/etc/station/b.toml");
    expect(onConfigLoaded).toHaveBeenCalledWith("/etc/station/b.toml");
    await press("Check arm");
    expect(addNotice.mock.calls.map(([line]) => line)).toEqual(["Loaded /etc/station/b.toml and rebuilt the source.", "arm online: 6 joints"]);
  });
});
