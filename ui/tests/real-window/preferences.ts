// Preferences: dark and Chinese chosen from the title bar; after a restart the
// page still shows them.
import { button, byRole, choose, click, waitFor } from "./dom";
import { report } from "./harness";

const lang = () => document.documentElement.getAttribute("lang");
const dark = () => document.documentElement.classList.contains("dark");

export async function choosePreferences(): Promise<void> {
  await waitFor("the page loaded", () => document.querySelector(".pelvaron-shell") && !document.querySelector(".loading-overlay"), 30_000);
  if (!dark()) click(await button("Dark"));
  await waitFor("the dark theme", dark);
  await choose("Language", "简体中文");
  await waitFor("Chinese", () => lang() === "zh-CN");
  await report(`preferences chosen lang=${lang()} dark=${dark()}`);
}

export async function checkPreferences(): Promise<void> {
  await waitFor("the stored language", () => lang() === "zh-CN", 20_000);
  await waitFor("the stored theme", dark);
  const language = await byRole("combobox", "语言");
  await report(`preferences restored lang=${lang()} dark=${dark()} shown=${language.textContent}`);
}
