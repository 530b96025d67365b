// Logs: the panel (shown by the unlock gesture at start-up) filtered by
// severity, and exported as a support bundle where the save dialog answers.
import { button, bySelector, choose, click, waitFor } from "./dom";
import { answerDialogs, config, lastCall, report } from "./harness";

export async function logsFilter(): Promise<void> {
  const panel = await bySelector("section.diagnostics:not(.diagnostics--panel)");
  const toggle = await bySelector(".diagnostics__toggle", panel);
  if (panel.getAttribute("data-open") !== "true") click(toggle);
  await waitFor("the logs open", () => panel.getAttribute("data-open") === "true");
  const severities = () => Array.from(panel.querySelectorAll(".log-line")).map((line) => line.getAttribute("data-severity"));
  const all = await waitFor("log lines", () => severities().length > 0 && severities());
  await choose("Filter diagnostic severity", "Info", panel);
  await waitFor("only info lines", () => severities().length > 0 && severities().every((severity) => severity === "info"));
  const info = severities().length;
  await choose("Filter diagnostic severity", "All severities", panel);
  await waitFor("every line back", () => severities().length >= all.length);
  await report(`logs lines=${all.length} info=${info}`);

  await answerDialogs([config.paths.bundle]);
  const since = performance.now();
  click(await button("Export logs", panel));
  const exported = await waitFor("the support bundle written", () => lastCall("export_diagnostics", since), 30_000);
  if (!exported.ok) throw new Error(`the export failed: ${JSON.stringify(exported.value)}`);
  await report(`logs bundle ${config.paths.bundle}`);
}
