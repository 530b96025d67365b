// Point cloud: paused, one single frame, resumed; counted by the clouds the
// pane asks the backend for.
import { button, bySelector, click, sleep, waitFor } from "./dom";
import { calls, report } from "./harness";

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
