import { mkdtemp, rm } from "node:fs/promises";
import { readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { distDir } from "./paths";
import { openTestPage, type PageRig } from "./testPage";

let rig: PageRig;
let exportDir: string;

beforeAll(async () => {
  rig = await openTestPage("point-cloud", "./tests/browser/pointCloudPage", {
    sharedMemory: true,
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"],
  });
  exportDir = await mkdtemp(join(tmpdir(), "lumiquart-ply-"));
  await rig.page.goto(rig.url);
});

afterAll(async () => {
  await rig?.close();
  if (exportDir) await rm(exportDir, { recursive: true, force: true });
});

const cloudCalls = () => rig.server.backend.calls.filter((call) => call.command === "get_live_point_cloud").length;

/** Pixels of the pane that differ from the clear colour, counted in a screenshot around its centre. */
async function litPixels(): Promise<number> {
  const box = (await rig.page.locator("#pane").boundingBox())!;
  const png = await rig.page.screenshot({ clip: { x: box.x + box.width / 4, y: box.y + box.height / 4, width: box.width / 2, height: box.height / 2 } });
  return rig.page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d")!;
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) if (Math.abs(pixels[i] - 8) + Math.abs(pixels[i + 1] - 17) + Math.abs(pixels[i + 2] - 28) > 60) lit++;
    return lit;
  }, png.toString("base64"));
}

const button = (name: string) => rig.page.getByRole("button", { name, exact: true });

describe("point-cloud view in Chromium", () => {
  it("draws the cloud", async () => {
    await expect.poll(() => rig.page.locator("[data-webgl]").getAttribute("data-webgl")).toBe("ready");
    await expect.poll(cloudCalls, { timeout: 15_000 }).toBeGreaterThan(2);
    await expect.poll(litPixels, { timeout: 15_000 }).toBeGreaterThan(500);
    await rig.screenshot("point-cloud");
  });

  it("pauses, takes single frames and resumes, as the call log shows", async () => {
    await button("Pause").click();
    await rig.page.waitForTimeout(400);
    const paused = cloudCalls();
    await rig.page.waitForTimeout(600);
    expect(cloudCalls()).toBe(paused);
    await button("Single frame").click();
    await expect.poll(cloudCalls).toBe(paused + 1);
    await button("Single frame").click();
    await expect.poll(cloudCalls).toBe(paused + 2);
    await rig.page.waitForTimeout(500);
    expect(cloudCalls()).toBe(paused + 2);
    await button("Resume").click();
    await expect.poll(cloudCalls).toBeGreaterThan(paused + 4);
  });

  it("exports to the scripted save path", async () => {
    const path = join(exportDir, "cloud.ply");
    rig.server.dialogAnswers.save.push(path);
    await button("Export PLY").click();
    await expect.poll(() => rig.server.backend.calls.filter((call) => call.command === "export_live_point_cloud").length).toBe(1);
    const call = rig.server.backend.calls.find((item) => item.command === "export_live_point_cloud")!;
    expect(call.args).toMatchObject({ request: { path, decimation: 4, minimumDepthMm: 300, maximumDepthMm: 3000 } });
    expect((rig.server.dialogCalls.at(-1)!.options as { defaultPath: string }).defaultPath).toMatch(/^lumiquart-frame-set-[0-9]+\.ply$/);
  });

  it("still draws after being shown and hidden 20 times", async () => {
    for (let i = 0; i < 40; i++) await rig.page.locator("#toggle").click();
    await expect.poll(() => rig.page.locator("[data-webgl]").getAttribute("data-webgl")).toBe("ready");
    const before = cloudCalls();
    await expect.poll(cloudCalls, { timeout: 15_000 }).toBeGreaterThan(before + 2);
    await expect.poll(litPixels, { timeout: 15_000 }).toBeGreaterThan(500);
  });

  it("prepares through the built worker under the page's policy, the buffer transferred both ways", async () => {
    const worker = readdirSync(join(distDir, "assets")).find((name) => /^prepare\.worker-.*\.js$/.test(name))!;
    const result = await rig.page.evaluate((url) => (globalThis as unknown as { __workerRoundTrip(url: string): Promise<unknown> }).__workerRoundTrip(url), `./assets/${worker}`);
    expect(result).toEqual({ values: [-1, 2, 3, -4, 5, 6], byteOffset: 32, sentDetached: true, sameSize: true });
  });

  it("ran without errors, console problems or policy violations", async () => {
    expect(await rig.page.evaluate(() => (globalThis as unknown as { __errors: string[] }).__errors)).toEqual([]);
    expect(rig.problems.filter((problem) => !/GPU stall|WebGL/i.test(problem))).toEqual([]);
    expect(rig.violations).toEqual([]);
  });
});
