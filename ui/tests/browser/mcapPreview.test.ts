// The preview page in Chromium, opening recordings written by the product's recorder.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openRig, type BrowserRig } from "./chromium";
import { rigDepthSample, writeRigRecording, type RigManifest } from "../../src/mcap/testing/rig";
import { depthColor } from "../../src/mcap/colorMap";

let rig: BrowserRig;
let dir: string;
let recording: string;
let manifest: RigManifest;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "lq-preview-browser-"));
  recording = join(dir, "take.mcap");
  manifest = writeRigRecording(recording, ["--count", "20", "--depth", "160x100", "--ir", "160x100", "--fps", "10"]);
  rig = await openRig();
});

afterAll(async () => {
  await rig?.close();
  rmSync(dir, { recursive: true, force: true });
});

const canvasMarkers = () =>
  rig.page.$$eval("canvas", (canvases) => canvases.map((canvas) => (canvas as HTMLCanvasElement).dataset.frameSet ?? null));

describe("the MCAP preview page in Chromium", () => {
  it("opens the product's recording, draws the three pictures, plays and pauses", async () => {
    const violations: string[] = [];
    await rig.page.exposeFunction("reportPreviewViolation", (text: string) => violations.push(text));
    await rig.page.addInitScript(() =>
      document.addEventListener("securitypolicyviolation", (event) =>
        (window as unknown as { reportPreviewViolation(text: string): void }).reportPreviewViolation(event.violatedDirective),
      ),
    );
    await rig.page.goto(`${rig.server.pageOrigin}/mcap.html`);
    expect(await rig.page.getAttribute("html", "lang")).toBe("zh-CN");
    expect(await rig.page.locator("h1").textContent()).toBe("MCAP 预览");

    await rig.page.setInputFiles('input[type="file"]', recording);
    const first = manifest.frames[0].id;
    await rig.page.waitForFunction(
      (id) => [...document.querySelectorAll("canvas")].every((canvas) => canvas.dataset.frameSet === id),
      first,
    );
    expect(await rig.page.locator("[data-info]").textContent()).toContain(`20 组帧 · 1.90 s`);
    expect(await rig.page.locator("[data-frame-id]").textContent()).toBe(first);

    // The depth pixel at a known sample has its colour-map colour; the infrared pictures have their size.
    const [width] = manifest.depth;
    const probe = await rig.page.$$eval(
      "canvas",
      (canvases, at) =>
        canvases.map((canvas) => {
          const c = canvas as HTMLCanvasElement;
          return { size: [c.width, c.height], pixel: Array.from(c.getContext("2d")!.getImageData(at[0], at[1], 1, 1).data) };
        }),
      [37, 21],
    );
    expect(probe[0]).toEqual({ size: manifest.depth, pixel: [...depthColor(rigDepthSample(37, 21, 0, width), 200, 5000), 255] });
    expect(probe[1].size).toEqual(manifest.ir);
    expect(probe[2].size).toEqual(manifest.ir);
    await rig.screenshot("mcap-preview-opened");

    await rig.page.getByRole("button", { name: "播放" }).click();
    await rig.page.waitForFunction(() => Number(document.querySelector("[data-frame-position]")?.textContent?.split(" / ")[0]) >= 4);
    await rig.page.getByRole("button", { name: "暂停" }).click();
    const stoppedAt = await rig.page.locator("[data-frame-position]").textContent();
    await rig.page.waitForTimeout(400);
    expect(await rig.page.locator("[data-frame-position]").textContent()).toBe(stoppedAt);
    expect(await rig.page.getByRole("button", { name: "播放" }).count()).toBe(1);
    expect(violations).toEqual([]);
    expect(rig.problems).toEqual([]);
  });

  it("refuses a corrupted recording with the reader's message and shows nothing of it", async () => {
    const bytes = new Uint8Array(readFileSync(recording));
    const summaryStart = Number(new DataView(bytes.buffer).getBigUint64(bytes.length - 28, true));
    bytes[summaryStart + 30] ^= 0x5a;
    const corrupted = join(dir, "corrupted.mcap");
    writeFileSync(corrupted, bytes);
    await rig.page.setInputFiles('input[type="file"]', corrupted);
    const alert = rig.page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/^无法预览此录制: Incorrect summary CRC/);
    expect(await canvasMarkers()).toEqual([null, null, null]);
    expect(await rig.page.locator("[data-frame-position]").textContent()).toBe("0 / 0");
    await rig.screenshot("mcap-preview-refused");
  });

  it("switches from Chinese to English by its language button", async () => {
    const toggle = rig.page.locator("[data-language-toggle]");
    expect(await toggle.textContent()).toBe("English");
    await toggle.click();
    expect(await rig.page.getAttribute("html", "lang")).toBe("en");
    expect(await rig.page.locator("h1").textContent()).toBe("MCAP Preview");
    expect(await toggle.textContent()).toBe("Chinese");
    expect(await rig.page.getByRole("alert").textContent()).toMatch(/^无法预览此录制/); // a shown message keeps its words
    await rig.screenshot("mcap-preview-english");
    rig.problems.length = 0;
  });
});
