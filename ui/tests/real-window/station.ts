// Station: opened from the rail; the servo port shows the configured terminal;
// the arm check adds its line; in teach mode one joint cell is edited with key
// presses and saved through set_axis; calibrate mode shows the snapshot's state.
import { button, bySelector, click, press, typeInto, waitFor } from "./dom";
import { calls, lastCall, report } from "./harness";

const logLines = () => document.querySelectorAll(".station-view section.diagnostics--panel li").length;

export async function station(): Promise<void> {
  click(await bySelector('[data-rail="station"]'));
  const view = await bySelector(".station-view");
  const servo = await bySelector<HTMLElement>("[data-station-servo]", view, 20_000);
  // The current port is the one chosen in this run, else the only serial
  // adapter found; the arm's terminal is neither, so the select shows the
  // listing's answer and the arm is reached through the configuration.
  const select = await bySelector<HTMLSelectElement>("select", servo);
  const listing = await waitFor("the serial port listing", () => lastCall("list_station_serial_ports")?.value as { ok?: boolean; result?: { currentPort: string; configPath: string } } | undefined, 20_000);
  if (!listing.ok || !listing.result) throw new Error(`the port listing failed: ${JSON.stringify(listing)}`);
  const current = listing.result.currentPort;
  await waitFor(`the select showing "${current}"`, () => select.value === current);
  await report(`station port "${current}" config ${listing.result.configPath}`);

  const before = logLines();
  click(await button("Check arm", servo, 20_000));
  await waitFor("the arm check's line", () => logLines() > before, 20_000);
  const lines = document.querySelectorAll(".station-view section.diagnostics--panel li");
  await report(`station check ${lines[lines.length - 1]?.textContent ?? ""}`);

  click(await bySelector('[data-mode="teach"]', view));
  const cell = await bySelector<HTMLInputElement>("[data-station-poses] input[data-joint]", view, 20_000);
  const value = String(Number(cell.value) === 2100 ? 2101 : 2100);
  const since = performance.now();
  typeInto(cell, value);
  press("Enter", cell);
  const saved = await waitFor("set_axis answered", () => calls.filter((call) => call.command === "station_command" && call.args.name === "set_axis" && call.startedAt > since && call.settledAt !== null).at(-1), 20_000);
  if (!saved.ok || (saved.value as { ok?: boolean } | undefined)?.ok === false) {
    throw new Error(`set_axis failed: ${JSON.stringify(saved.value)}`);
  }
  await waitFor("the cell saved", () => cell.getAttribute("data-dirty") === "false" && cell.value === value, 20_000);
  await report(`station cell ${cell.getAttribute("aria-label")} = ${value}`);

  click(await bySelector('[data-mode="calib"]', view));
  const status = await bySelector("[data-station-status] strong", view);
  const newest = () => (lastCall("station_snapshot")?.value as { state_label?: string } | undefined)?.state_label;
  const label = await waitFor("the snapshot's state shown", () => status.textContent === newest() && newest());
  await report(`station state ${label}`);
  const invalid = Array.from(document.querySelectorAll(".station-view section.diagnostics--panel li")).filter((line) => /invalid answer|unavailable \(station_snapshot/.test(line.textContent ?? ""));
  if (invalid.length > 0) throw new Error(`the station refused an answer: ${invalid.map((line) => line.textContent).join(" | ")}`);
}
