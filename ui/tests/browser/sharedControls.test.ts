import { readdirSync } from "node:fs";
import { bundleForPage, openRig, type BrowserRig } from "./chromium";
import { distDir } from "./paths";

let rig: BrowserRig;
const styleSheet = readdirSync(`${distDir}/assets`).find((name) => /^styles-.*\.css$/.test(name));

beforeAll(async () => {
  const script = await bundleForPage(`import "./tests/browser/kitchenSink";`);
  rig = await openRig({
    "/kitchen-sink.html": {
      type: "text/html; charset=utf-8",
      body: `<!doctype html><html lang="en"><head><meta charset="UTF-8" /><link rel="stylesheet" href="./assets/${styleSheet}"><script type="module" src="./kitchen-sink.js"></script></head><body><div id="root"></div></body></html>`,
    },
    "/kitchen-sink.js": { type: "text/javascript; charset=utf-8", body: script },
  });
});

afterAll(async () => {
  await rig?.close();
});

const HAN = /\p{Script=Han}/gu;

/** The fonts Chromium drew each marked element's own text with. */
async function fontsOfMarkedText() {
  const cdp = await rig.cdp();
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "[data-glyph]" });
  const result: { text: string; fonts: { familyName: string; glyphCount: number }[] }[] = [];
  for (const nodeId of nodeIds) {
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    const { outerHTML } = await cdp.send("DOM.getOuterHTML", { nodeId });
    result.push({ text: outerHTML.replace(/<[^>]+>/g, ""), fonts });
  }
  await cdp.detach();
  return result;
}

async function open(theme: "light" | "dark" | "contrast", language: "en" | "zh-CN", view = "controls") {
  await rig.page.emulateMedia({ contrast: theme === "contrast" ? "more" : "no-preference", reducedMotion: "no-preference" });
  const query = `theme=${theme === "dark" ? "dark" : "light"}&lang=${language}&view=${view}`;
  await rig.page.goto(`${rig.server.pageOrigin}/kitchen-sink.html?${query}`);
  await rig.page.locator(view === "failure" ? "[role=alert]" : "main").waitFor();
  await rig.page.evaluate(() => document.fonts.ready);
}

describe("shared controls in Chromium", () => {
  const combos = [
    ["light", "en"],
    ["dark", "en"],
    ["contrast", "en"],
    ["light", "zh-CN"],
    ["dark", "zh-CN"],
    ["contrast", "zh-CN"],
  ] as const;

  it.each(combos)("render in the %s theme in %s with every glyph from the Noto fonts", async (theme, language) => {
    await open(theme, language);
    await rig.page.hover("#tooltip-trigger");
    await rig.page.locator("[role=tooltip]").waitFor({ state: "attached", timeout: 3000 });
    await rig.page.waitForTimeout(400);
    const style = await rig.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return {
        lang: document.documentElement.lang,
        background: root.backgroundColor,
        border: root.getPropertyValue("--border").trim(),
        font: root.fontFamily,
      };
    });
    expect(style.lang).toBe(language);
    expect(style.background).toBe(theme === "dark" ? "rgb(16, 18, 20)" : "rgb(240, 240, 242)");
    expect(style.border).toBe({ light: "#d5d5da", dark: "#33383d", contrast: "#9a9a9f" }[theme]);
    expect(style.font).toMatch(/^"Noto Sans", "Noto Sans SC"/);

    const texts = await fontsOfMarkedText();
    expect(texts.length).toBeGreaterThan(10);
    for (const { text, fonts } of texts) {
      expect([text, fonts.every((font) => font.familyName.startsWith("Noto"))]).toEqual([text, true]);
      const han = text.match(HAN)?.length ?? 0;
      const cjkGlyphs = fonts.filter((font) => /CJK/.test(font.familyName)).reduce((sum, font) => sum + font.glyphCount, 0);
      expect([text, cjkGlyphs >= han]).toEqual([text, true]);
    }
    if (language === "zh-CN") expect(texts.some(({ text }) => HAN.test(text))).toBe(true);
    await rig.screenshot(`shared-controls-${theme}-${language}`);
  });

  it("opens a tooltip only after its delay, on hover and on keyboard focus alike", async () => {
    await open("light", "en");
    const tooltip = rig.page.locator("[role=tooltip]");
    await rig.page.focus("#tooltip-trigger");
    await rig.page.waitForTimeout(150);
    expect(await tooltip.count()).toBe(0);
    await tooltip.waitFor({ state: "attached", timeout: 2000 });
    expect(await tooltip.textContent()).toBe("Changes are written to the camera and read back.");
    await rig.page.locator("h1").click();
    await tooltip.waitFor({ state: "detached", timeout: 2000 });
    await rig.page.hover("#tooltip-trigger");
    await rig.page.waitForTimeout(150);
    expect(await tooltip.count()).toBe(0);
    await tooltip.waitFor({ state: "attached", timeout: 2000 });
  });

  it("shrinks a pressed button, or darkens it when reduced motion is preferred", async () => {
    const pressed = async () => {
      const button = rig.page.locator("button", { hasText: "Try again" }).first();
      await button.hover();
      await rig.page.mouse.down();
      const style = await button.evaluate((element) => ({ transform: getComputedStyle(element).transform, filter: getComputedStyle(element).filter }));
      await rig.page.mouse.up();
      return style;
    };
    await open("light", "en");
    expect(await pressed()).toEqual({ transform: "matrix(0.97, 0, 0, 0.97, 0, 0)", filter: "none" });
    await rig.page.emulateMedia({ reducedMotion: "reduce" });
    expect(await pressed()).toEqual({ transform: "none", filter: "brightness(0.85)" });
  });

  it.each(["en", "zh-CN"] as const)("shows the error card with its eyebrow and the retry action in %s", async (language) => {
    rig.problems.length = 0;
    await open("dark", language, "failure");
    const card = rig.page.locator("[role=alert]");
    expect(await card.locator(".eyebrow").textContent()).toBe("UI_RENDER_ERROR");
    expect(await card.locator("h1").textContent()).toBe(language === "en" ? "Pelvaron could not start" : "Pelvaron 无法启动");
    await card.locator("button").click();
    expect(await rig.page.getAttribute("body", "data-retried")).toBe("yes");
    expect(rig.problems.some((problem) => problem.includes("Pelvaron render failed"))).toBe(true);
    expect(rig.problems.filter((problem) => !/kitchen sink render failure|Pelvaron render failed|error boundary/i.test(problem))).toEqual([]);
    await rig.screenshot(`error-card-${language}`);
  });
});
