// Inspector: an exposure change written and read back from the camera, and
// the device information with its firmware version.
import { pageBridge } from "../../src/api/bridge";
import { allByRole, byRole, bySelector, click, openSection, slide, waitFor } from "./dom";
import { lastCall, report, resultOf } from "./harness";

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
