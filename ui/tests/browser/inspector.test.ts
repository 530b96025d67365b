import { openTestPage, type PageRig } from "./testPage";

let rig: PageRig;

beforeAll(async () => {
  rig = await openTestPage("inspector", "./tests/browser/inspectorPage");
});

afterAll(async () => {
  await rig?.close();
});

const knobs = () => rig.server.backend.updateKnobs;
const calls = (command: string) => rig.server.backend.calls.filter((call) => call.command === command);

async function load(query = "") {
  await rig.page.goto(`${rig.url}${query}`);
  await rig.page.locator("[data-ready=true]").waitFor();
}

async function openSection(index: number) {
  const header = rig.page.locator("section > div > button[aria-expanded]").nth(index);
  if ((await header.getAttribute("aria-expanded")) !== "true") await header.click();
}

const toastPhase = () => rig.page.locator(".update-toast").getAttribute("data-phase", { timeout: 1000 }).catch(() => null);

describe("inspector in Chromium", () => {
  it("walks a firmware update to success once the camera comes back", async () => {
    await load();
    knobs().restartQueries = 2;
    rig.server.dialogAnswers.open.push("/tmp/r7x2-1.5.0.tar.gz");
    await openSection(2);
    await rig.page.getByRole("button", { name: "Update firmware" }).click();
    await expect.poll(toastPhase, { timeout: 15_000 }).toBe("success");
    expect(rig.server.dialogCalls.at(-1)).toMatchObject({ kind: "open", options: { multiple: false, directory: false, title: "Choose a firmware package (.tar.gz)" } });
    expect(calls("upload_firmware_usb").map((call) => call.args.packagePath)).toEqual(["/tmp/r7x2-1.5.0.tar.gz"]);
    await rig.page.getByRole("button", { name: "Close", exact: true }).click();
    expect(await rig.page.locator(".update-toast").count()).toBe(0);
  });

  it("ends in the restart timeout when the camera never returns", async () => {
    await load();
    knobs().restartQueries = "never";
    rig.server.dialogAnswers.open.push("/tmp/r7x2-1.5.0.tar.gz");
    await openSection(2);
    await rig.page.getByRole("button", { name: "Update firmware" }).click();
    await expect.poll(toastPhase, { timeout: 20_000 }).toBe("error");
    expect(await rig.page.locator(".update-toast .toast-text").textContent()).toBe("The camera did not come back within the expected time.");
    knobs().restartQueries = 0;
  });

  it("writes an exposure edit to the camera exactly once", async () => {
    await load();
    await openSection(1);
    const slider = rig.page.locator(".exposure-panel input[type=range]");
    await expect.poll(() => slider.isEnabled(), { timeout: 10_000 }).toBe(true);
    const before = calls("apply_device_exposure").length;
    for (const value of ["90", "100", "110"]) await slider.fill(value);
    await expect.poll(() => calls("apply_device_exposure").length).toBe(before + 1);
    await rig.page.waitForTimeout(1000);
    expect(calls("apply_device_exposure").slice(before).map((call) => (call.args.request as { settings: { aeSetpoint: number } }).settings.aeSetpoint)).toEqual([110]);
  });

  it.each(["en", "zh-CN"])("draws the three sections open in %s", async (language) => {
    await load(`?lang=${language}`);
    for (const index of [1, 2]) await openSection(index);
    await expect.poll(() => rig.page.locator(".exposure-panel input[type=range]").isEnabled(), { timeout: 10_000 }).toBe(true);
    expect(await rig.page.locator("html").getAttribute("lang")).toBe(language);
    expect(rig.violations).toEqual([]);
    await rig.screenshot(`inspector-${language}`);
  });
});
