import { palette } from "../../src/live/palettes";
import { openTestPage, type PageRig } from "./testPage";

// A wall pixel the ball never crosses: 1200 + (600 − 320)·0.4 + (20 − 200)·0.2 = 1276 mm,
// entry round((1276 − 200) / 4800 · 255) = 57 of the turbo palette.
const KNOWN = { x: 600, y: 20, entry: 57 };

describe.each([
  ["shared memory", true],
  ["the scheme", false],
])("live panes over %s in Chromium", (_road, sharedMemory) => {
  let rig: PageRig;

  beforeAll(async () => {
    rig = await openTestPage("live-panes", "./tests/browser/livePanesPage", { sharedMemory });
    rig.server.backend.calls.length = 0;
    await rig.page.goto(rig.url);
  });
  afterAll(async () => {
    await rig?.close();
  });

  const pane = (id: string) => rig.page.locator(`[data-pane="${id}"]`);
  const drawn = (id: string) => pane(id).locator(".live-canvas-wrap").getAttribute("data-drawn");

  it("draws the depth render in the palette colour of the known depth, and both infrared streams", async () => {
    await expect.poll(() => rig.page.evaluate(() => (globalThis as unknown as { __frames(): number }).__frames()), { timeout: 20_000 }).toBeGreaterThan(3);
    await expect.poll(() => Promise.all(["pseudoColor", "left", "right"].map(drawn)), { timeout: 20_000 }).toEqual(["true", "true", "true"]);
    const expected = Array.from(palette("turbo").subarray(KNOWN.entry * 4, KNOWN.entry * 4 + 4));
    const pixel = await rig.page.evaluate(({ x, y }) => (globalThis as unknown as { __pixel(x: number, y: number): number[] }).__pixel(x, y), KNOWN);
    expect(pixel).toEqual(expected);
    const commands = new Set(rig.server.backend.calls.map((call) => call.command));
    expect(commands.has("get_live_depth_rgba")).toBe(sharedMemory);
  });

  it("keeps the other panes drawing beside the crashed one", async () => {
    expect(await pane("pointCloud").locator("[role=alert]").count()).toBe(1);
    const before = await rig.page.evaluate(() => (globalThis as unknown as { __frames(): number }).__frames());
    await expect.poll(() => rig.page.evaluate(() => (globalThis as unknown as { __frames(): number }).__frames()), { timeout: 20_000 }).toBeGreaterThan(before + 2);
    expect(rig.problems.filter((problem) => !/this pane always fails|preview pane crashed|error boundary|The above error/i.test(problem))).toEqual([]);
    expect(rig.violations).toEqual([]);
    expect(await rig.page.evaluate(() => (globalThis as unknown as { __errors: string[] }).__errors)).toEqual([]);
    await rig.screenshot(`live-panes-${sharedMemory ? "shared-memory" : "scheme"}`);
  });

  it("stops a drag and a resize at the area's edges", async () => {
    const area = (await rig.page.locator(".preview-workspace").boundingBox())!;
    const header = pane("pseudoColor").locator("header");
    const start = (await header.boundingBox())!;
    await rig.page.mouse.move(start.x + 40, start.y + 10);
    await rig.page.mouse.down();
    await rig.page.mouse.move(start.x + 40 + area.width, start.y + 10 + area.height, { steps: 4 });
    await rig.page.mouse.up();
    const moved = (await pane("pseudoColor").boundingBox())!;
    expect(Math.round(moved.x + moved.width)).toBe(Math.round(area.x + area.width));
    expect(Math.round(moved.y + moved.height)).toBe(Math.round(area.y + area.height));

    const handle = pane("left").locator("[role=separator]");
    const grip = (await handle.boundingBox())!;
    await rig.page.mouse.move(grip.x + 4, grip.y + 4);
    await rig.page.mouse.down();
    await rig.page.mouse.move(grip.x - area.width, grip.y - area.height, { steps: 4 });
    await rig.page.mouse.up();
    const shrunk = (await pane("left").boundingBox())!;
    expect([Math.round(shrunk.width), Math.round(shrunk.height)]).toEqual([220, 160]);
    await rig.page.mouse.move(grip.x - 200, grip.y - 200);
    const resized = (await handle.boundingBox())!;
    await rig.page.mouse.move(resized.x + 4, resized.y + 4);
    await rig.page.mouse.down();
    await rig.page.mouse.move(resized.x + 3 * area.width, resized.y + 3 * area.height, { steps: 4 });
    await rig.page.mouse.up();
    const grown = (await pane("left").boundingBox())!;
    expect(Math.round(grown.x + grown.width)).toBe(Math.round(area.x + area.width));
    expect(Math.round(grown.y + grown.height)).toBe(Math.round(area.y + area.height));
  });
});
