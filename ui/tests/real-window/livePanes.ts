// Live panes: a click on the depth view reads a distance; a region dragged on
// it, its menu item and an accuracy run end in the result panel, whose report
// file the backend names.
import { pageBridge } from "../../src/api/bridge";
import { button, byRole, bySelector, click, drag, typeInto, waitFor, within } from "./dom";
import { lastCall, report, resultOf } from "./harness";

export async function livePanes(): Promise<void> {
  const canvas = await bySelector<HTMLCanvasElement>('[data-pane="pseudoColor"] canvas.live-canvas');
  // The click samples the newest frame set the page knows, and the backend
  // answers only for its own newest. A loaded machine's page, drawing a set a
  // second, learns of each set long after the backend has moved past it, so
  // the camera is held still: once what it made has arrived the sets stop
  // changing, the page catches up, and the user's next click reads a distance.
  const stall = (on: boolean) => pageBridge()!.invoke("test_stall_camera", { stalled: on });
  const readoutText = () => {
    const text = document.querySelector('[data-pane="pseudoColor"] .live-readout')?.textContent ?? "";
    return /^\d+ mm$/.test(text) ? text : null;
  };
  await stall(true);
  let readout: string;
  try {
    readout = await waitFor("a distance", async () => {
      click(canvas, within(canvas, 0.5, 0.5));
      return waitFor("the readout", readoutText, 2000).catch(() => null);
    }, 180_000);
  } finally {
    await stall(false);
  }
  await report(`live distance ${readout}`);

  await drag(canvas, within(canvas, 0.45, 0.45), within(canvas, 0.55, 0.55));
  await bySelector('[data-pane="pseudoColor"] .live-roi');
  click(canvas, within(canvas, 0.5, 0.5), { button: "right" });
  click(await byRole("menuitem", "Measure"));
  const dialog = await byRole("dialog", "Depth accuracy");
  typeInto((await byRole("textbox", "Target distance (mm)", dialog)) as HTMLInputElement, readout.replace(" mm", ""));
  typeInto((await byRole("textbox", "Baseline (mm)", dialog)) as HTMLInputElement, "50");
  const started = performance.now();
  click(await button("Start measurement", dialog));
  const panel = await byRole("region", "Depth accuracy", document, 60_000);
  const rows = Array.from(panel.querySelectorAll("[data-row]")).map((row) => `${row.getAttribute("data-row")}=${row.querySelector("dd")?.textContent ?? ""}`);
  const probe = lastCall("run_accuracy_probe", started);
  const savedTo = (resultOf(probe?.value) as { savedTo?: string } | undefined)?.savedTo;
  if (!savedTo) throw new Error(`the accuracy run named no report file (${JSON.stringify(probe?.value)})`);
  await report(`live accuracy ${rows.join(" ")}`);
  await report(`live accuracy report ${savedTo}`);
}
