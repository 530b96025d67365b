import { openTestPage, type PageRig } from "./testPage";

type PageGlobals = { __errors: string[]; __notices: string[]; __baselines: number[]; __language(language: string): Promise<void> };

describe("capture controls and the accuracy test in Chromium", () => {
  let rig: PageRig;

  beforeAll(async () => {
    rig = await openTestPage("capture", "./tests/browser/capturePage");
    await rig.page.goto(rig.url);
    await rig.page.locator('[data-pane="pseudoColor"] .live-canvas-wrap[data-drawn="true"]').waitFor({ timeout: 20_000 });
  });
  afterAll(async () => {
    await rig?.close();
  });

  const globals = <K extends keyof PageGlobals>(key: K) => rig.page.evaluate((name) => (globalThis as unknown as Record<string, unknown>)[name], key as string) as Promise<PageGlobals[K]>;
  const language = (code: string) => rig.page.evaluate((lng) => (globalThis as unknown as PageGlobals).__language(lng), code);
  const confirmation = () => rig.page.locator(".capture-confirmation");

  it("confirms a snapshot with its path", async () => {
    await rig.page.getByRole("button", { name: "Snapshot" }).click();
    await expect.poll(() => confirmation().textContent(), { timeout: 10_000 }).toMatch(/^Saved to \/home\/user\/Downloads\/lumiquart-snapshot-\d+$/);
  });

  it("records: counts while running, then the saved confirmation", async () => {
    await rig.page.getByRole("button", { name: "Start recording" }).click();
    await expect.poll(() => confirmation().textContent(), { timeout: 10_000 }).toMatch(/^Recording to \/home\/user\/Downloads\/lumiquart-.*\.mcap$/);
    const counts = rig.page.locator(".capture-counts");
    await expect.poll(async () => Number((await counts.textContent())?.match(/^(\d+) written$/)?.[1] ?? 0), { timeout: 10_000 }).toBeGreaterThan(0);
    expect(await rig.page.locator(".capture-elapsed").textContent()).toMatch(/^00:00:0\d$/);
    await rig.screenshot("capture-recording-en");
    await language("zh-CN");
    await expect.poll(() => rig.page.locator(".capture-status").textContent()).not.toContain("Recording");
    await rig.screenshot("capture-recording-zh-CN");
    await language("en");
    await rig.page.getByRole("button", { name: "Stop recording" }).click();
    await expect.poll(() => confirmation().textContent(), { timeout: 10_000 }).toMatch(/^Recording saved to \/home\/user\/Downloads\/lumiquart-.*\.mcap$/);
    expect(await rig.page.locator(".capture-status").count()).toBe(0);
  });

  it("reports a recording the backend ended with an error, once", async () => {
    await rig.page.getByRole("button", { name: "Start recording" }).click();
    await rig.page.getByRole("button", { name: "Stop recording" }).waitFor();
    rig.server.backend.failRecording("the disk is full");
    await rig.page.getByRole("button", { name: "Start recording" }).waitFor({ timeout: 10_000 });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    expect((await globals("__errors")).filter((error) => error.includes("the disk is full"))).toHaveLength(1);
  });

  it("runs the accuracy test over a drawn region and shows the result panel", async () => {
    rig.server.backend.runAccuracyProbeOver(6);
    const canvas = rig.page.locator('[data-pane="pseudoColor"] canvas');
    const box = (await canvas.boundingBox())!;
    await rig.page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.4);
    await rig.page.mouse.down();
    await rig.page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.6, { steps: 4 });
    await rig.page.mouse.up();
    await rig.page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5, { button: "right" });
    await rig.page.getByRole("menuitem", { name: "Measure" }).click();
    const dialog = rig.page.getByRole("dialog", { name: "Depth accuracy" });
    const start = dialog.getByRole("button", { name: "Start measurement" });
    expect(await start.isDisabled()).toBe(true);
    await dialog.getByLabel("Target distance (mm)").fill("1000");
    await dialog.getByLabel("Baseline (mm)").fill("65.5");
    await start.click();
    await expect.poll(() => rig.page.locator(".accuracy-progress").textContent(), { timeout: 10_000 }).toMatch(/^Measuring accuracy: \d+\/30 frames$/);
    const panel = rig.page.getByRole("region", { name: "Depth accuracy" });
    await panel.waitFor({ timeout: 10_000 });
    expect(await dialog.count()).toBe(0);
    expect(await panel.locator("dd").allTextContents()).toEqual(["97.0%", "1201.2 mm · tilt 1.3°", "—", "1.10 mm", "1.40 mm", "0.90 mm", "0.070 px"]);
    expect(await globals("__notices")).toHaveLength(1);
    expect(await globals("__baselines")).toEqual([65.5]);
    const request = rig.server.backend.calls.find((call) => call.command === "run_accuracy_probe")!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ currentDistanceMm: 1000, baselineMm: 65.5 });
    await rig.screenshot("accuracy-result-en");
    await language("zh-CN");
    await expect.poll(() => panel.count()).toBe(0);
    await rig.page.locator("section.accuracy-result").waitFor();
    await rig.screenshot("accuracy-result-zh-CN");
    await language("en");
    expect(rig.violations).toEqual([]);
    expect((await globals("__errors")).filter((error) => !error.includes("the disk is full"))).toEqual([]);
  });
});
