import { openRig, bundleForPage, type BrowserRig } from "./chromium";
import { DEFAULT_SERIAL } from "../../src/mock/mockBackend";
import { shortSerial } from "../../src/titlebar/shortSerial";

let rig: BrowserRig;

beforeAll(async () => {
  rig = await openRig();
});

afterAll(async () => {
  await rig?.close();
});

describe("the built page in Chromium against the mock backend", () => {
  it("boots through the call layer under the content-security policy", async () => {
    const violations: string[] = [];
    await rig.page.exposeFunction("reportViolation", (text: string) => violations.push(text));
    await rig.page.addInitScript(() =>
      document.addEventListener("securitypolicyviolation", (event) =>
        (window as unknown as { reportViolation(text: string): void }).reportViolation(`${event.violatedDirective} ${event.blockedURI}`),
      ),
    );
    await rig.page.goto(`${rig.server.pageOrigin}/index.html`);
    await rig.page.locator(".pelvaron-shell").waitFor();
    await expect.poll(() => rig.page.locator("[data-empty]").getAttribute("data-empty"), { timeout: 10_000 }).toBe("connection.disconnected");
    await rig.page.locator(".device-trigger").click();
    expect(await rig.page.locator(".device-option").first().getAttribute("aria-label")).toContain(shortSerial(DEFAULT_SERIAL));
    expect(rig.server.backend.calls.map((call) => call.command)).toContain("get_pelvaron_bootstrap");
    expect(violations).toEqual([]);
    expect(rig.problems).toEqual([]);
  });

  it("streams frames, a depth render and a point cloud through the frame host", async () => {
    const script = await bundleForPage(`import { probe } from "./tests/browser/probe"; globalThis.__probe = probe;`);
    await rig.page.evaluate(script);
    const result = await rig.page.evaluate(() => (globalThis as unknown as { __probe(): Promise<unknown> }).__probe());
    expect(result).toMatchObject({
      runtime: true,
      serial: DEFAULT_SERIAL,
      memberStreams: [1, 2, 3],
      paneSizes: [
        [640, 400],
        [640, 400],
      ],
      render: { bytes: 640 * 400 * 4, auto: true },
      cloud: { points: 80 * 50 },
      outOfRange: "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE",
    });
    await rig.screenshot("live-frames");
    expect(rig.problems).toEqual([]);
  });

  it("refuses a fetch to any origin but its own and the frame host", async () => {
    const outcome = await rig.page.evaluate(async () => {
      try {
        await fetch("http://127.0.0.2:9/elsewhere");
        return "fetched";
      } catch (error) {
        return (error as Error).name;
      }
    });
    expect(outcome).toBe("TypeError");
    rig.problems.length = 0;
  });

  it("serves the preview page in Chinese with its own style sheet", async () => {
    await rig.page.goto(`${rig.server.pageOrigin}/mcap.html`);
    await rig.page.locator("main.mcap-preview").waitFor();
    expect(await rig.page.getAttribute("html", "lang")).toBe("zh-CN");
    expect(await rig.page.title()).toBe("Lumiquart MCAP Preview");
    expect(rig.problems).toEqual([]);
  });
});
