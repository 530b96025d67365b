import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openTestPage, type PageRig } from "./testPage";

let rig: PageRig;
let exportDir: string;

beforeAll(async () => {
  rig = await openTestPage("title-bar", "./tests/browser/titleBarPage");
  rig.server.backend.plug("KVZ00000000DEADBEEF");
  exportDir = await mkdtemp(join(tmpdir(), "lumiquart-export-"));
});

afterAll(async () => {
  await rig?.close();
  if (exportDir) await rm(exportDir, { recursive: true, force: true });
});

const root = () =>
  rig.page.evaluate(() => ({ lang: document.documentElement.lang, dark: document.documentElement.classList.contains("dark"), scheme: document.documentElement.style.colorScheme }));

async function load() {
  await rig.page.goto(rig.url);
  await rig.page.locator("header h1").waitFor();
}

async function chooseLanguage(optionText: string) {
  await rig.page.locator("header [role=combobox]").click();
  await rig.page.locator("[role=option]", { hasText: optionText }).click();
}

describe("title bar, device menu and logs panel in Chromium", () => {
  it("keeps the chosen language and theme across a reload", async () => {
    await rig.page.emulateMedia({ colorScheme: "light" });
    await load();
    expect(await root()).toEqual({ lang: "en", dark: false, scheme: "light" });
    await chooseLanguage("简体中文");
    await rig.page.getByRole("button", { name: "深色" }).click();
    expect(await root()).toEqual({ lang: "zh-CN", dark: true, scheme: "dark" });
    await rig.page.reload();
    await rig.page.locator("header h1").waitFor();
    expect(await root()).toEqual({ lang: "zh-CN", dark: true, scheme: "dark" });
    expect(await rig.page.locator("header h1").textContent()).toBeTruthy();
    await chooseLanguage("English");
    await rig.page.getByRole("button", { name: "Light" }).click();
    expect(await root()).toEqual({ lang: "en", dark: false, scheme: "light" });
  });

  it("sends the window buttons and a header drag to the window", async () => {
    await load();
    rig.server.windowCalls.length = 0;
    for (const name of ["Minimize", "Maximize or restore", "Close"]) await rig.page.getByRole("button", { name, exact: true }).click();
    await rig.page.locator("header h1").click();
    await rig.page.locator("header h1").dblclick();
    await rig.page.locator("header [role=combobox]").dblclick();
    await rig.page.keyboard.press("Escape");
    await expect.poll(() => [...rig.server.windowCalls]).toEqual(["minimize", "toggleMaximize", "close", "startDragging", "startDragging", "toggleMaximize"]);
  });

  it("exports the logs to the scripted save path", async () => {
    await load();
    const path = join(exportDir, "bundle.json");
    rig.server.dialogAnswers.save.push(path);
    await rig.page.locator(".diagnostics__toggle").click();
    await rig.page.getByRole("button", { name: "Export logs" }).click();
    await rig.page.locator("[data-exported=done]").waitFor();
    expect(rig.server.dialogCalls.at(-1)).toMatchObject({ kind: "save", options: { defaultPath: "lumiquart-r7x2-support-bundle.json" } });
    expect(rig.server.backend.calls.filter((call) => call.command === "export_diagnostics").map((call) => call.args)).toEqual([{ request: { path } }]);
  });

  it.each([
    ["light", "en"],
    ["dark", "en"],
    ["light", "zh-CN"],
    ["dark", "zh-CN"],
  ] as const)("draws with the flyout and the logs open in %s, %s", async (theme, language) => {
    await rig.page.emulateMedia({ colorScheme: theme });
    await load();
    // Start from the empty profile's record, so the theme follows the emulated system.
    await rig.page.evaluate(() => localStorage.clear());
    await load();
    await chooseLanguage(language === "en" ? "English" : "简体中文");
    const logsOpen = await rig.page.locator("section.diagnostics").getAttribute("data-open");
    if (logsOpen !== "true") await rig.page.locator(".diagnostics__toggle").click();
    await rig.page.locator("header .device-trigger").click();
    const flyout = rig.page.locator("[role=dialog]");
    await flyout.waitFor();
    expect(await flyout.locator("li").count()).toBe(2);
    expect(await flyout.locator("[aria-disabled=true]").count()).toBe(1);
    expect(await rig.page.locator(".log-raw").first().textContent()).toBe("<b>x</b>");
    expect(await root()).toMatchObject({ lang: language, dark: theme === "dark" });
    await rig.page.evaluate(() => document.fonts.ready);
    await rig.screenshot(`title-bar-${theme}-${language}`);
  });

  it("ran without console errors or policy violations", () => {
    expect(rig.problems).toEqual([]);
    expect(rig.violations).toEqual([]);
  });
});
