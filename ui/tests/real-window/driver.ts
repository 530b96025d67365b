// The page driver: injected by the test executable into every page of ours,
// it walks the interface step by step as a user would and reports each step
// on the executable's standard output ("[test] step {name} ok"), with a
// screenshot after it. The tour spans pages (the MCAP preview is a page of
// its own), so the stage it has reached is kept in session storage.
import { bySelector, click, waitFor } from "./dom";
import { config, installRecordingBridge, problemsSeen, report, shot, watchProblems } from "./harness";
import { capture, recordingMade } from "./capture";
import { deviceInformation, exposure, firmwareUpdate } from "./inspector";
import { livePanes } from "./livePanes";
import { logsFilter } from "./logs";
import { mcapPreview } from "./mcapPreview";
import { pointCloudExport, pointCloudPlayback } from "./pointCloud";
import { checkPreferences, choosePreferences } from "./preferences";
import { bothRoads } from "./roads";
import { setView, startUp, unlockLogs } from "./startup";
import { station } from "./station";

const STAGE_KEY = "lq-driver-stage";

async function step(name: string, body: () => Promise<void>): Promise<void> {
  await report(`step ${name} started`);
  try {
    await body();
  } catch (error) {
    // The failure is what counts; a shot that cannot be taken does not hide it.
    await shot(`${name}-failed`).catch(() => {});
    throw error;
  }
  const problems = problemsSeen();
  if (problems.length > 0) throw new Error(`problems after ${name}: ${problems.join(" | ")}`);
  await shot(name);
  await report(`step ${name} ok`);
}

/** Back from the station to the live workspace, by the rail's other button. */
async function backToWorkspace(): Promise<void> {
  click(await bySelector(".device-rail button:not([data-rail])"));
  await waitFor("the workspace", () => document.querySelector(".station-view") === null);
}

/** Connects and shows the depth and left views by the views' markers alone, whatever the language. */
async function connectByMarkers(): Promise<void> {
  click(await bySelector(".device-trigger"));
  click(await bySelector(".device-option", document, 20_000));
  await waitFor("the connected camera", () => document.querySelector('[data-empty="workspace.selectView"]'), 20_000);
  for (const view of ["pseudoColor", "left"]) {
    await setView(view, true);
    await bySelector(`[data-pane="${view}"] .live-canvas-wrap[data-drawn="true"]`, document, 30_000);
  }
}

const RECORDING_KEY = "lq-driver-recording";

/** Goes to another page of ours; the driver carries on there at the given stage. */
function moveOn(page: string, stage: string): void {
  sessionStorage.setItem(STAGE_KEY, stage);
  location.assign(page);
}

async function mainTour(stage: string): Promise<boolean> {
  if (stage === "start") {
    await step("startup", async () => {
      await startUp();
      await unlockLogs();
    });
    await step("live-panes", livePanes);
    await step("point-cloud", async () => {
      await pointCloudPlayback();
      await pointCloudExport();
    });
    await step("capture", capture);
    await step("inspector", async () => {
      await exposure();
      await deviceInformation();
    });
    await step("logs", logsFilter);
    await step("roads", bothRoads);
    await step("station", station);
    await backToWorkspace();
    // Last on this page: the camera restarts after it.
    await step("firmware-update", firmwareUpdate);
    sessionStorage.setItem(RECORDING_KEY, recordingMade());
    moveOn("mcap.html", "mcap");
    return false;
  }
  if (stage === "mcap") {
    await step("mcap-preview", () => mcapPreview(sessionStorage.getItem(RECORDING_KEY) ?? ""));
    moveOn("index.html", "preferences");
    return false;
  }
  await step("preferences", choosePreferences);
  return true;
}

async function run(): Promise<void> {
  installRecordingBridge();
  watchProblems();
  const stage = sessionStorage.getItem(STAGE_KEY) ?? "start";
  await report(`driver ${config.run} on ${location.pathname.split("/").pop()} at ${stage}`);
  if (config.run === "main" && !(await mainTour(stage))) return;
  if (config.run === "restart") {
    await step("restart", checkPreferences);
    await step("roads-restart", async () => {
      await connectByMarkers();
      await bothRoads();
    });
  }
  await report("driver done");
}

if (document.querySelector("#root")) {
  run().catch(async (error: unknown) => {
    await report(`driver failed: ${error instanceof Error ? error.message : String(error)}`);
  });
}
