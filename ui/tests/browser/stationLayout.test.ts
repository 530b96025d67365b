// The station screen's own styles in Chromium, on the built page against the
// mock backend: two columns when wide, one scrolling column of rows at least
// 300 px high up to 1023 px, the mode buttons' colours, the collapse toggles
// and the log section's turning chevron.
import { openRig, type BrowserRig } from "./chromium";

vi.setConfig({ testTimeout: 120_000 });

describe("station screen layout in Chromium", () => {
  let rig: BrowserRig;

  beforeAll(async () => {
    rig = await openRig();
    await rig.page.goto(`${rig.server.pageOrigin}/index.html#teach`);
    await rig.page.getByRole("button", { name: "Calibration" }).click();
    await rig.page.locator("[data-station-poses]").waitFor({ timeout: 30_000 });
    // Leave the rail so its tooltip does not cover the screen.
    await rig.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await rig.page.mouse.move(700, 600);
  });
  afterAll(async () => {
    await rig?.close();
  });

  const columns = () =>
    rig.page.locator(".station-split__column").evaluateAll((nodes) =>
      nodes.map((node) => {
        const box = node.getBoundingClientRect();
        return { x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width), height: Math.round(box.height) };
      }),
    );
  const style = (selector: string, property: string) =>
    rig.page.locator(selector).first().evaluate((node, name) => getComputedStyle(node).getPropertyValue(name), property);

  it("puts the Servo device card in a 320 px column beside the rest on a wide window", async () => {
    await rig.page.setViewportSize({ width: 1400, height: 900 });
    const [left, right] = await columns();
    expect(right.width).toBe(320);
    expect(right.x).toBeGreaterThan(left.x + left.width);
    expect(right.y).toBe(left.y);
    expect(await style(".station-view", "overflow-y")).toBe("hidden");
    expect(await style(".station-card-header", "flex-wrap")).toBe("nowrap");
    const poses = (await rig.page.locator("[data-station-poses]").boundingBox())!;
    expect(poses.y + poses.height).toBeLessThanOrEqual(left.y + left.height + 1);
    await rig.screenshot("station-teach-wide");
  });

  it("stacks the columns into one scrolling column at 1023 px, rows at least 300 px high, headers wrapping", async () => {
    await rig.page.setViewportSize({ width: 1023, height: 700 });
    const [left, right] = await columns();
    expect(right.x).toBe(left.x);
    expect(right.width).toBe(left.width);
    expect(right.y).toBeGreaterThanOrEqual(left.y + left.height);
    expect(Math.min(left.height, right.height)).toBeGreaterThanOrEqual(300);
    expect(await style(".station-view", "overflow-y")).toBe("auto");
    expect(await style(".station-card-header", "flex-wrap")).toBe("wrap");
    // The pose card keeps to a share of the window, so the screen scrolls past it.
    const poses = (await rig.page.locator("[data-station-poses]").boundingBox())!;
    expect(poses.height).toBeLessThanOrEqual(700 * 0.7 + 1);
    await rig.screenshot("station-teach-narrow");
  });

  it("draws the pressed mode button in the darkened primary colour, and an unpressed one lightly on hover", async () => {
    await rig.page.setViewportSize({ width: 1400, height: 900 });
    const colours = await rig.page.evaluate(() => {
      const probe = document.createElement("div");
      document.body.append(probe);
      probe.style.color = "color-mix(in oklab, var(--primary) 88%, black)";
      const mixed = getComputedStyle(probe).color;
      probe.style.color = "var(--primary-foreground)";
      const foreground = getComputedStyle(probe).color;
      probe.style.color = "color-mix(in oklab, var(--foreground) 8%, transparent)";
      const hover = getComputedStyle(probe).color;
      probe.remove();
      return { mixed, foreground, hover };
    });
    const pressed = rig.page.locator('[data-mode="teach"]');
    expect(await pressed.getAttribute("aria-pressed")).toBe("true");
    expect(await pressed.evaluate((node) => [getComputedStyle(node).backgroundColor, getComputedStyle(node).color])).toEqual([colours.mixed, colours.foreground]);
    expect(await pressed.evaluate((node) => getComputedStyle(node).boxShadow)).not.toBe("none");
    const other = rig.page.locator('[data-mode="calib"]');
    await other.hover();
    await expect.poll(() => other.evaluate((node) => getComputedStyle(node).backgroundColor)).toBe(colours.hover);
  });

  it("collapses a card from its header and turns the log chevron while the log is open", async () => {
    const poses = rig.page.locator("[data-station-poses]");
    const toggle = poses.getByRole("button", { name: "Collapse this panel" });
    await toggle.click();
    expect(await poses.locator("table").isVisible()).toBe(false);
    await poses.getByRole("button", { name: "Expand this panel" }).click();
    expect(await poses.locator("table").isVisible()).toBe(true);

    // The add-pose form floats over the card instead of growing its header.
    const header = poses.locator(".station-card-header");
    const before = (await header.boundingBox())!.height;
    await poses.locator('[data-form-open="pose"]').click();
    const form = (await poses.getByRole("dialog").boundingBox())!;
    const card = (await poses.boundingBox())!;
    expect((await header.boundingBox())!.height).toBe(before);
    expect(form.x + form.width).toBeLessThanOrEqual(card.x + card.width);
    await rig.page.mouse.move(700, 600);
    await rig.screenshot("station-teach-add-pose");
    await poses.locator('[data-form-open="pose"]').click();

    const log = rig.page.locator(".diagnostics--panel .diagnostics__toggle");
    const turn = () => log.locator("svg").evaluate((node) => getComputedStyle(node).rotate);
    expect(await log.getAttribute("aria-expanded")).toBe("false");
    const closed = await turn();
    await log.click();
    await expect.poll(turn).toBe("180deg");
    expect(closed).not.toBe("180deg");
  });

  it("holds Status and Views at the left, Servo device and the run card at the right in Calibrate mode", async () => {
    await rig.page.setViewportSize({ width: 1400, height: 900 });
    await rig.page.locator('[data-mode="calib"]').click();
    await rig.page.locator("[data-station-run]").waitFor();
    const cards = await rig.page.locator(".station-split__column").evaluateAll((nodes) =>
      nodes.map((node) => [...node.children].map((card) => Object.keys((card as HTMLElement).dataset).join(" "))),
    );
    expect(cards).toEqual([
      ["stationStatus", "stationViews"],
      ["stationServo", "stationRun"],
    ]);
    expect(await rig.page.locator(".station-card-header__toggle").count()).toBe(1);
    await rig.page.mouse.move(700, 600);
    await rig.screenshot("station-calib-wide");
  });
});
