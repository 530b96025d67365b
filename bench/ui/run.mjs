// Runs the page benchmarks in Debian's Chromium and prints their figures.
//   node bench/ui/run.mjs   (from the repository root, after `bash scripts/install.sh`)
import { createRequire } from "node:module";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = join(here, "../../ui");
const require = createRequire(join(uiRoot, "package.json"));
const { build } = require("esbuild");
const { chromium } = require("playwright-core");

async function bundle(entry, kind) {
  const page = kind === "iife";
  const result = await build({ entryPoints: [entry], bundle: true, format: "iife", write: false, target: "es2022", globalName: page ? "bench" : undefined, define: { "import.meta.url": '""' }, nodePaths: [join(uiRoot, "node_modules")] });
  return result.outputFiles[0].text;
}

const page = await bundle(join(here, "pageBench.ts"), "iife");
// A classic worker from a blob: the bench page has no origin to serve a module worker from.
const worker = await bundle(join(uiRoot, "src/pointcloud/prepare.worker.ts"), "iife-worker");
const profile = await mkdtemp(join(tmpdir(), "lumiquart-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
});
try {
  const tab = context.pages()[0] ?? (await context.newPage());
  await tab.setContent("<!doctype html><html><body></body></html>");
  await tab.evaluate(page);
  const print = (title, figures) => {
    console.log(`\n${title}`);
    for (const { name, median, p95, runs } of figures) console.log(`  ${name.padEnd(52)} median ${median.toFixed(2).padStart(7)} ms   p95 ${p95.toFixed(2).padStart(7)} ms   (${runs} runs)`);
  };
  print("Depth render 1280×800 (KVZR decode + draw on a 1280×800 canvas)", await tab.evaluate(() => globalThis.bench.depthBench()));
  const workerUrl = await tab.evaluate((source) => URL.createObjectURL(new Blob([source], { type: "text/javascript" })), worker);
  print("Point cloud 1280×800 (1,024,000 points, NaN holes)", await tab.evaluate((url) => globalThis.bench.cloudBench(url), workerUrl));
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
}
