// The assembled main page: the built index.html against the mock backend over
// the HTTP bridge, from no camera to four streaming panes and through an
// unplug; and the same page without a bridge.
import { DEFAULT_SERIAL } from "../../src/mock/mockBackend";
import { DEFAULT_PREFERENCES, PREFERENCES_KEY } from "../../src/preferences/record";
import { openRig, type BrowserRig } from "./chromium";

// A loaded machine slows the mock backend and the software WebGL down.
vi.setConfig({ testTimeout: 120_000 });

const WEBGL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"];

async function watchPolicy(rig: BrowserRig): Promise<string[]> {
  const violations: string[] = [];
  await rig.page.exposeFunction("__reportViolation", (text: string) => violations.push(text));
  await rig.page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (event) =>
      (window as unknown as { __reportViolation(text: string): void }).__reportViolation(`${event.violatedDirective} ${event.blockedURI}`),
    ),
  );
  return violations;
}

const empty = (rig: BrowserRig) => rig.page.locator("[data-empty]").getAttribute("data-empty", { timeout: 1000 }).catch(() => null);
const liveStatus = (rig: BrowserRig) => rig.page.locator(".pelvaron-shell").getAttribute("data-live-status");
const panes = (rig: BrowserRig) => rig.page.locator("[data-pane]").evaluateAll((nodes) => nodes.map((node) => (node as HTMLElement).dataset.pane));
const calls = (rig: BrowserRig, command: string) => rig.server.backend.calls.filter((call) => call.command === command).length;

async function connectFromMenu(rig: BrowserRig) {
  await rig.page.locator(".device-trigger").click();
  await rig.page.locator(".device-option").first().click();
  await rig.page.keyboard.press("Escape");
}

/** Every view switched on, tab by tab, as a user does in the inspector. */
async function showFourViews(rig: BrowserRig) {
  const tabs = rig.page.locator(".inspector [role=tab]");
  for (let index = 0; index < 4; index++) {
    await tabs.nth(index).click();
    const toggle = rig.page.locator(".inspector .view-row [role=switch]").first();
    if ((await toggle.getAttribute("aria-checked")) !== "true") await toggle.click();
  }
  await expect.poll(() => panes(rig), { timeout: 10_000 }).toEqual(["pointCloud", "pseudoColor", "left", "right"]);
  for (const pane of ["pseudoColor", "left", "right"]) {
    await rig.page.locator(`[data-pane="${pane}"] [data-status="streaming"]`).first().waitFor({ timeout: 15_000 });
    await expect.poll(() => rig.page.locator(`[data-pane="${pane}"] [data-telemetry]`).textContent(), { timeout: 10_000 }).toMatch(/^\d+ fps/);
    await expect.poll(() => rig.page.locator(`[data-pane="${pane}"] .live-canvas-wrap`).getAttribute("data-drawn"), { timeout: 20_000 }).toBe("true");
  }
}

describe("the main page against the mock backend", () => {
  let rig: BrowserRig;
  let violations: string[];
  const requested: string[] = [];
  let replacedFrames = 0;
  // On a loaded machine a cloud or depth render can be asked for after the
  // camera moved past its frame; the frame host answers 410 (a replaced frame
  // set or frame), which the page takes in stride as the backend's does.
  // Chromium still logs every failed load: those lines, and nothing else, are expected.
  const problems = () => {
    let routine = replacedFrames;
    return rig.problems.filter((problem) => !(problem.includes("status of 410 (Gone)") && routine-- > 0));
  };

  beforeAll(async () => {
    rig = await openRig({}, { args: WEBGL });
    violations = await watchPolicy(rig);
    rig.page.on("request", (request) => requested.push(request.url()));
    rig.page.on("response", (response) => {
      if (response.status() === 410 && response.url().startsWith(rig.server.frameOrigin)) replacedFrames++;
    });
  });

  afterAll(async () => {
    await rig?.close();
  });

  it("goes from no camera to a selected one to four streaming panes", async () => {
    rig.server.backend.unplug(DEFAULT_SERIAL);
    await rig.page.goto(`${rig.server.pageOrigin}/index.html`);
    await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("device.noDevice");
    await rig.screenshot("shell-empty-no-device");

    rig.server.backend.plug(DEFAULT_SERIAL);
    await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("connection.disconnected");
    await rig.screenshot("shell-empty-disconnected");
    expect(calls(rig, "start_live_session")).toBe(0);

    await connectFromMenu(rig);
    await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("workspace.selectView");
    await rig.screenshot("shell-empty-select-view");
    expect(requested.filter((url) => /\/assets\/pointcloud-/.test(url))).toEqual([]);

    await showFourViews(rig);
    expect(requested.filter((url) => /\/assets\/pointcloud-/.test(url))).toHaveLength(1);
    expect(calls(rig, "start_live_session")).toBe(1);
    expect(violations).toEqual([]);
    expect(problems()).toEqual([]);
  });

  it("empties the panes when the camera is unplugged and restarts the session when it comes back", async () => {
    rig.server.backend.unplug(DEFAULT_SERIAL);
    await expect.poll(() => liveStatus(rig), { timeout: 10_000 }).toBe("disconnected");
    await expect.poll(() => panes(rig), { timeout: 10_000 }).toEqual([]);
    await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("device.noDevice");
    expect(await liveStatus(rig)).toBe("disconnected");

    rig.server.backend.plug(DEFAULT_SERIAL);
    await expect.poll(() => calls(rig, "start_live_session"), { timeout: 10_000 }).toBe(2);
    await expect.poll(() => liveStatus(rig), { timeout: 10_000 }).toBe("streaming");
    await expect.poll(() => panes(rig), { timeout: 10_000 }).toEqual(["pointCloud", "pseudoColor", "left", "right"]);

    // The logs panel appears after ten quick clicks on the camera's serial.
    const section = rig.page.locator(".inspector section > div > button[aria-expanded]").nth(2);
    if ((await section.getAttribute("aria-expanded")) !== "true") await section.click();
    const serialRow = rig.page.locator(".device-info-panel [data-fact]").first();
    await serialRow.click({ clickCount: 10 });
    await rig.page.locator(".diagnostics").waitFor();
    await expect.poll(() => rig.page.locator(".diagnostics .log-line").allTextContents(), { timeout: 10_000 }).toContainEqual(expect.stringContaining("DEVICE_CONNECTION_CHANGED"));
    await rig.screenshot("shell-logs");
    expect(violations).toEqual([]);
    expect(problems()).toEqual([]);
  });

  it.each([
    ["light", "en"],
    ["dark", "en"],
    ["light", "zh-CN"],
    ["dark", "zh-CN"],
  ] as const)("draws four panes in %s, %s", async (theme, locale) => {
    const record = JSON.stringify({ ...DEFAULT_PREFERENCES, theme, locale });
    await rig.page.evaluate(([key, value]) => localStorage.setItem(key, value), [PREFERENCES_KEY, record]);
    await rig.page.reload();
    await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("connection.disconnected");
    expect(await rig.page.getAttribute("html", "lang")).toBe(locale);
    await connectFromMenu(rig);
    await showFourViews(rig);
    await rig.screenshot(`shell-four-panes-${theme}-${locale}`);
    expect(violations).toEqual([]);
    expect(problems()).toEqual([]);
  });
});

describe("the main page without a bridge", () => {
  it("shows the fixture status and calls no backend", async () => {
    const rig = await openRig({}, { bridge: false });
    try {
      await rig.page.goto(`${rig.server.pageOrigin}/index.html`);
      await expect.poll(() => empty(rig), { timeout: 10_000 }).toBe("workspace.status");
      expect(await rig.page.locator("[data-empty]").textContent()).toContain("Frame rates and counters of the live session.");
      await rig.page.waitForTimeout(1500);
      expect(rig.server.backend.calls).toEqual([]);
      await rig.screenshot("shell-empty-fixture");
      expect(rig.problems).toEqual([]);
    } finally {
      await rig.close();
    }
  });
});
