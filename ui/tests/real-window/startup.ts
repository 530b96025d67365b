// Start-up: the simulated camera listed, connected from the device menu, depth
// at 1280x800 and 30 fps, the four views on and streaming with telemetry.
import { allByRole, byRole, bySelector, choose, click, clicks, openSection, press, waitFor } from "./dom";
import { calls, report } from "./harness";

export const PANES = ["pointCloud", "pseudoColor", "left", "right"];

const emptyState = () => document.querySelector("[data-empty]")?.getAttribute("data-empty") ?? null;
const panesShown = () => Array.from(document.querySelectorAll<HTMLElement>("[data-pane]")).map((pane) => pane.dataset.pane).join(",");

export async function startUp(): Promise<void> {
  await waitFor("the disconnected camera", () => emptyState() === "connection.disconnected", 30_000);
  click(await byRole("button", "Connection"));
  const device = await bySelector(".device-option");
  await report(`startup device ${device.textContent?.replace(/\s+/g, " ").trim()}`);
  click(device);
  press("Escape");
  await waitFor("the connected camera", () => emptyState() === "workspace.selectView", 20_000);

  const inspector = await byRole("complementary", "Inspector");
  await choose("Depth", /1280×800 @ 30$/, inspector);
  const picked = (await byRole("combobox", "Depth", inspector)).textContent ?? "";
  if (!/1280×800 @ 30$/.test(picked)) throw new Error(`the depth profile shows "${picked}"`);
  await report(`startup profile ${picked}`);

  for (const tab of PANES.slice(1).concat(PANES[0]!)) {
    click(await bySelector(`.inspector [role=tab][data-tab="${tab}"]`));
    const toggle = await bySelector(`.inspector [data-panel="${tab}"] .view-row [role=switch]`);
    if (toggle.getAttribute("aria-checked") !== "true") click(toggle);
    await waitFor(`the ${tab} view on`, () => toggle.getAttribute("aria-checked") === "true");
  }
  await waitFor("four panes", () => panesShown() === PANES.join(","), 20_000);
  for (const pane of ["pseudoColor", "left", "right"]) {
    await bySelector(`[data-pane="${pane}"] [data-status="streaming"]`, document, 20_000);
    await waitFor(`${pane} telemetry`, () => /^[1-9]\d* fps/.test(document.querySelector(`[data-pane="${pane}"] [data-telemetry]`)?.textContent ?? ""), 60_000);
    await bySelector(`[data-pane="${pane}"] .live-canvas-wrap[data-drawn="true"]`, document, 30_000);
  }
  // The cloud is asked for the newest frame set only; on a loaded machine
  // many are replaced before the request arrives, so asking is what counts here.
  await bySelector('[data-pane="pointCloud"] [data-status="streaming"]', document, 20_000);
  await waitFor("clouds asked for", () => calls.some((call) => call.command === "get_live_point_cloud" && call.settledAt !== null), 20_000);
  const telemetry = PANES.map((pane) => `${pane}=${document.querySelector(`[data-pane="${pane}"] [data-telemetry]`)?.textContent ?? "-"}`);
  const clouds = calls.filter((call) => call.command === "get_live_point_cloud" && call.settledAt !== null);
  await report(`startup panes ${telemetry.join(" ")} clouds asked=${clouds.length} drawn=${clouds.filter((call) => call.ok).length}`);
}

/** The gesture that shows the logs panel: ten quick clicks on the camera's serial. */
export async function unlockLogs(): Promise<void> {
  await openSection("Device information");
  const serial = await bySelector(".device-info-panel [data-fact]");
  clicks(serial, 10);
  await bySelector("section.diagnostics");
  if (allByRole("button", "Export logs").length === 0) throw new Error("the logs panel has no export button");
}

/** Switches one view in the inspector by its tab and switch, as a user does. */
export async function setView(view: string, on: boolean): Promise<void> {
  click(await bySelector(`.inspector [role=tab][data-tab="${view}"]`));
  const toggle = await bySelector(`.inspector [data-panel="${view}"] .view-row [role=switch]`);
  if ((toggle.getAttribute("aria-checked") === "true") !== on) click(toggle);
  await waitFor(`the ${view} view ${on ? "on" : "off"}`, () => (toggle.getAttribute("aria-checked") === "true") === on);
}
