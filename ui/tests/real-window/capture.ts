// Capture: a snapshot of the synchronized frame set, and a recording of a few
// seconds; the backend's replies name what was written, which the test checks.
import { button, byRole, bySelector, click, sleep, waitFor } from "./dom";
import { lastCall, report, resultOf } from "./harness";

let made = "";

/** The recording the capture step made. */
export const recordingMade = () => made;

export async function capture(): Promise<void> {
  const since = performance.now();
  click(await button("Snapshot"));
  await bySelector('.capture-confirmation[data-kind="snapshot"]', document, 20_000);
  const snapshot = resultOf(lastCall("snapshot_live_frame_set", since)?.value) as { path?: string; files?: string[] } | undefined;
  if (!snapshot?.path || !snapshot.files?.length) throw new Error(`the snapshot reply names no files: ${JSON.stringify(snapshot)}`);
  await report(`capture snapshot ${snapshot.path} files=${snapshot.files.length}`);

  click(await button("Start recording"));
  await byRole("button", "Stop recording", document, 20_000);
  await waitFor("frame sets written", () => /^[1-9]\d* written/.test(document.querySelector(".capture-counts")?.textContent ?? ""), 20_000);
  await sleep(3000);
  const stopping = performance.now();
  click(await button("Stop recording"));
  await byRole("button", "Start recording", document, 30_000);
  const stopped = lastCall("stop_recording", stopping);
  const status = resultOf(stopped?.value) as { destination?: string; writtenFrameSets?: string; error?: string | null } | null | undefined;
  if (!stopped?.ok || !status?.destination) throw new Error(`the recording did not stop cleanly: ${JSON.stringify(stopped?.value)}`);
  if (status.error) throw new Error(`the recording failed: ${status.error}`);
  made = status.destination;
  await report(`capture recording ${status.destination} written=${status.writtenFrameSets}`);
}
