// Point cloud: paused, one single frame, resumed; counted by the clouds the
// pane asks the backend for.
import { button, bySelector, click, sleep, waitFor } from "./dom";
import { answerDialogs, calls, config, report, resultOf } from "./harness";
import { setView } from "./startup";

const cloudsSince = (at: number) => calls.filter((call) => call.command === "get_live_point_cloud" && call.startedAt > at).length;

export async function pointCloudPlayback(): Promise<void> {
  const pane = await bySelector('[data-pane="pointCloud"]');
  await waitFor("clouds asked for", () => cloudsSince(0) > 0, 20_000);
  click(await button("Pause", pane));
  await button("Resume", pane);
  await sleep(500);
  const paused = performance.now();
  await sleep(1500);
  const whilePaused = cloudsSince(paused);
  if (whilePaused !== 0) throw new Error(`${whilePaused} clouds asked for while paused`);

  const single = performance.now();
  click(await button("Single frame", pane));
  await waitFor("the single frame's cloud", () => cloudsSince(single) > 0);
  await sleep(1500);
  const singles = cloudsSince(single);
  if (singles !== 1) throw new Error(`a single frame asked for ${singles} clouds`);

  const resumed = performance.now();
  click(await button("Resume", pane));
  await waitFor("clouds again", () => cloudsSince(resumed) >= 3, 15_000);
  await report(`pointcloud paused=0 single=${singles} resumed=${cloudsSince(resumed)}`);
}

const REPLACED = "LIVE_FRAME_SET_REPLACED";
const OTHER_VIEWS = ["pseudoColor", "left", "right"];
const EXPORT_TRIES = 4;

/**
 * The cloud on screen saved as PLY where the scripted save dialog answers.
 * The backend converts only its newest frame set and the page tries a
 * replaced one again a few times; on a loaded machine all of those may lose
 * the race, and the user presses the button again.
 */
export async function pointCloudExport(): Promise<void> {
  const pane = await bySelector('[data-pane="pointCloud"]');
  let lightened = false;
  for (let press = 1; press <= 10; press++) {
    if (press === 3) {
      // Still losing: the other views off, so the page keeps up with the camera.
      for (const view of OTHER_VIEWS) await setView(view, false);
      lightened = true;
    }
    const exportButton = await button("Export PLY", pane, 120_000);
    await answerDialogs([config.paths.ply]);
    const since = performance.now();
    click(exportButton);
    const exports = () => calls.filter((call) => call.command === "export_live_point_cloud" && call.startedAt > since && call.settledAt !== null);
    const settled = await waitFor("the export's replies", () => {
      const done = exports();
      const ok = done.find((call) => call.ok);
      if (ok) return ok;
      const other = done.find((call) => (call.value as { code?: string } | undefined)?.code !== REPLACED);
      if (other) throw new Error(`the export failed: ${JSON.stringify(other.value)}`);
      return done.length === EXPORT_TRIES ? "replaced" : null;
    }, 60_000);
    if (settled === "replaced") continue;
    const result = resultOf(settled.value) as { path?: string; pointCount?: string | number };
    if (result.path !== config.paths.ply) throw new Error(`the export went elsewhere: ${JSON.stringify(settled.value)}`);
    await report(`pointcloud export ${result.path} points=${result.pointCount} presses=${press}`);
    if (lightened) {
      for (const view of OTHER_VIEWS) await setView(view, true);
      await waitFor("four panes again", () => document.querySelectorAll("[data-pane]").length === 4, 20_000);
    }
    return;
  }
  throw new Error("every export lost its frame set to a newer one");
}
