// Inspector: an exposure change written and read back from the camera, the
// device information with its firmware version, and a USB firmware update.
import { pageBridge } from "../../src/api/bridge";
import { allByRole, button, byRole, bySelector, click, openSection, slide, waitFor } from "./dom";
import { answerDialogs, calls, config, lastCall, report, resultOf, watchChannelMessages } from "./harness";

const fact = (label: string) => document.querySelector(`.device-info-panel [data-fact="${label}"] dd`)?.textContent ?? "";

export async function serialShown(): Promise<string> {
  await openSection("Device information");
  return waitFor("the serial number", () => /^[A-Z0-9]{8,}$/.test(fact("Serial number")) && fact("Serial number"));
}

export async function exposure(): Promise<void> {
  const serial = await serialShown();
  await openSection("Exposure");
  const panel = await bySelector(".exposure-panel");
  const auto = await waitFor("the exposure controls", () => allByRole("switch", "Auto", panel).find((element) => !(element as HTMLButtonElement).disabled), 20_000);
  if (auto.getAttribute("aria-checked") === "true") click(auto);
  const slider = (await byRole("slider", /^Exposure time/, panel)) as HTMLInputElement;
  await waitFor("the exposure controls enabled", () => !slider.disabled);
  const target = Number(slider.value) === 5000 ? 6000 : 5000;
  const since = performance.now();
  slide(slider, target);
  const applied = await waitFor("the exposure written", () => lastCall("apply_device_exposure", since), 20_000);
  if (!applied.ok) throw new Error(`the exposure write failed: ${JSON.stringify(applied.value)}`);
  const read = resultOf(await pageBridge()!.invoke("read_device_exposure", { serial })) as { shutterUs?: number; aeEnabled?: boolean };
  if (read.shutterUs !== target || read.aeEnabled !== false) throw new Error(`the camera reads back ${JSON.stringify(read)} after ${target} us`);
  await waitFor("the slider showing the value", () => Number(slider.value) === target);
  await report(`inspector exposure ${target} us read back ${read.shutterUs} us`);
}

export async function deviceInformation(): Promise<void> {
  await serialShown();
  const firmware = await waitFor("the firmware version", () => {
    const text = fact("Firmware");
    return text && !/Reading|Not reported|unavailable/.test(text) ? text : null;
  }, 20_000);
  await report(`inspector firmware ${firmware}`);
}

/**
 * A USB firmware update of a small package: progress on the way, the camera's
 * simulated restart and the success toast. Several progress messages arrive
 * at different moments before the upload's reply, and a device-epoch query
 * sent mid-upload is answered while the upload still runs.
 */
export async function firmwareUpdate(): Promise<void> {
  await serialShown();
  await answerDialogs([config.paths.firmware]);
  // The camera keeps its reply to the upload's commit back until the epoch
  // query sent mid-upload has its answer: the upload then surely still runs
  // while the query is answered, however a loaded machine spreads the two.
  // A query that waited for the upload would keep the commit held until its
  // time-out, and the step fails.
  const hold = (on: boolean) => pageBridge()!.invoke("test_hold_commit_reply", { hold: on });
  await hold(true);
  try {
    // The query goes out from the first progress message's own callback, so
    // it leaves while the upload runs.
    const epoch: { asked?: number; settledAt?: number; settled?: Promise<number> } = {};
    watchChannelMessages((message) => {
      if (!message || typeof message !== "object" || !("sentBytes" in message)) return false;
      epoch.asked = performance.now();
      epoch.settled = pageBridge()!.invoke("get_device_change_epoch", {}).then(() => (epoch.settledAt = performance.now()));
      const release = () => hold(false).catch(() => undefined);
      void epoch.settled.then(release, release);
      return true;
    });
    const since = performance.now();
    click(await button("Update firmware"));
    const upload = await waitFor("the upload started", () => calls.find((call) => call.command === "upload_firmware_usb" && call.startedAt > since), 20_000);
    await waitFor("the first progress message", () => upload.messages.length > 0 || upload.settledAt !== null, 30_000);
    if (upload.messages.length === 0) throw new Error(`the upload ended before any progress: ${JSON.stringify(upload.value)}`);
    if (!epoch.settled) throw new Error("no progress message carried the bytes sent");
    await waitFor("the answer to the epoch query sent mid-upload, while the camera holds the upload's commit", () => epoch.settledAt !== undefined || upload.settledAt !== null, 60_000);
    const toastPhases = new Set<string>();
    const toast = await waitFor("the success toast", () => {
      const phase = document.querySelector(".update-toast")?.getAttribute("data-phase");
      if (phase) toastPhases.add(phase);
      if (phase === "error") throw new Error(`the update failed: ${document.querySelector(".update-toast")?.textContent}`);
      return phase === "success" ? document.querySelector(".update-toast") : null;
    }, 120_000);
    if (!upload.ok) throw new Error(`the upload was refused: ${JSON.stringify(upload.value)}`);
    const epochSettled = await epoch.settled;
    const before = upload.messages.filter((message) => message.at < upload.settledAt!);
    const moments = new Set(before.map((message) => Math.round(message.at)));
    if (before.length < 3 || moments.size < 3) throw new Error(`${before.length} progress messages at ${moments.size} moments before the reply`);
    if (epochSettled > upload.settledAt!) throw new Error("the epoch query sent mid-upload settled after the upload's reply");
    const last = before.at(-1)!.message as { sentBytes: number; totalBytes: number };
    await report(`inspector firmware update progress=${before.length} last=${last.sentBytes}/${last.totalBytes} epoch=${Math.round(epochSettled - epoch.asked!)}ms phases=${[...toastPhases].join(",")} toast=${toast.textContent}`);
  } finally {
    await hold(false);
  }
}
