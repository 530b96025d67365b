// The preview's reader on a recording of about 2 GB written by the product's
// recorder (1280×800 depth and two 1280×800 JPEGs per frame set), timed in
// Chromium: open time and memory beside one plain CRC-32 pass over the file
// in the same page, per-frame read, prepare and draw times, then the page's
// own player at 1×.
import { build } from "esbuild";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";
import { openRig } from "../../ui/tests/browser/chromium";
import { writeRigRecording } from "../../ui/src/mcap/testing/rig";
import { uiRoot } from "../../ui/tests/browser/paths";
import { reportLines } from "./previewReport";

const frameSets = Number(process.env.LQ_BENCH_FRAME_SETS ?? 920);
const MiB = 1024 * 1024;

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

async function main() {
  const loadAtStart = load();
  const dir = mkdtempSync(join(process.env.LQ_BENCH_TMP ?? tmpdir(), "lq-preview-bench-"));
  const rig = await openRig();
  try {
    const path = join(dir, "bench.mcap");
    const started = Date.now();
    writeRigRecording(path, ["--count", String(frameSets), "--depth", "1280x800", "--ir", "1280x800", "--fps", "30"]);
    const size = statSync(path).size;
    console.log(`recording: ${frameSets} frame sets, ${(size / MiB).toFixed(0)} MiB, written in ${((Date.now() - started) / 1000).toFixed(1)} s`);

    const probe = await build({
      entryPoints: [join(process.env.LQ_BENCH_DIR ?? ".", "mcapProbe.ts")],
      bundle: true,
      format: "iife",
      globalName: "__mcapBench",
      write: false,
      target: "es2022",
      nodePaths: [join(uiRoot, "node_modules")],
    });
    await rig.page.goto(`${rig.server.pageOrigin}/mcap.html`);
    await rig.page.evaluate(probe.outputFiles[0].text);
    await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.install());
    await rig.page.setInputFiles("#bench-file", path);

    const cdp = await rig.cdp();
    const heap = async () => {
      const usage = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number; backingStorageSize?: number };
      return usage.usedSize + (usage.backingStorageSize ?? 0);
    };
    await cdp.send("HeapProfiler.collectGarbage");
    const baseline = await heap();

    // The machine is shared: alternate the plain pass and the open, and keep the best of each.
    const rounds = Number(process.env.LQ_BENCH_ROUNDS ?? 3);
    let readOnly = { ms: Infinity };
    let crc = { ms: Infinity };
    let opened = { ms: Infinity, frames: 0, largestRead: 0, bytesRead: 0 };
    let peak = baseline;
    const crcMemory = await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.crcInMemory());
    for (let round = 0; round < rounds; round++) {
      const read = await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.readPass());
      if (read.ms < readOnly.ms) readOnly = read;
      const pass = await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.crcPass());
      if (pass.ms < crc.ms) crc = pass;
      const open = await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.open());
      if (open.ms < opened.ms) opened = open;
    }
    // Memory in a round of its own: sampling the heap stalls the page, so that round is not timed.
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heap().catch(() => peak));
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    })();
    await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.open()).finally(() => (sampling = false));
    await sampler;
    const samples = Math.min(60, opened.frames);
    const spread = await rig.page.evaluate(
      ([total, count]) => (globalThis as any).__mcapBench.probe.frames(total, count),
      [opened.frames, samples] as const,
    );
    // The page's own player, on the recording opened through the page's own chooser.
    await rig.page.evaluate(() => (globalThis as any).__mcapBench.probe.hideChooser());
    await rig.page.setInputFiles('[data-testid="mcap-file"]', path);
    const playback = await rig.page.evaluate((count) => (globalThis as any).__mcapBench.probe.playback(count), Math.min(150, opened.frames - 1));
    const figures = {
      engine: "Chromium",
      frameSets,
      sizeBytes: size,
      rounds,
      readOnlyMs: readOnly.ms,
      crcMs: crc.ms,
      crcMemoryMs: crcMemory.ms,
      opened,
      memory: { what: "page heap + array buffers (CDP)", before: baseline, peak },
      spread,
      playback,
    };
    for (const line of reportLines(figures, `${cpus().length} cores, load at start ${loadAtStart}, at end ${load()}`)) console.log(line);
  } finally {
    await rig.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
