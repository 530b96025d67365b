// The preview's reader on a recording of about 2 GB written by the product's
// recorder (1280×800 depth and two 1280×800 JPEGs per frame set), timed in
// Chromium: open time and memory beside one plain CRC-32 pass over the file
// in the same page, then per-frame read and decode-and-draw times.
import { build } from "esbuild";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openRig } from "../../ui/tests/browser/chromium";
import { writeRigRecording } from "../../ui/src/mcap/testing/rig";
import { uiRoot } from "../../ui/tests/browser/paths";

const frameSets = Number(process.env.LQ_BENCH_FRAME_SETS ?? 920);
const MiB = 1024 * 1024;

const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const fmt = (ms: number) => `${ms.toFixed(1)} ms`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "lq-preview-bench-"));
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
    const times = await rig.page.evaluate(
      ([total, count]) => (globalThis as any).__mcapBench.probe.frames(total, count),
      [opened.frames, samples] as const,
    );

    const throughput = (ms: number) => `${((size / MiB) / (ms / 1000)).toFixed(0)} MiB/s`;
    console.log(`plain read pass in the page:   ${fmt(readOnly.ms)} (${throughput(readOnly.ms)}); CRC-32 in memory ${(64 / (crcMemory.ms / 1000)).toFixed(0)} MiB/s`);
    console.log(`best of ${rounds} rounds each:`);
    console.log(`plain CRC-32 pass in the page: ${fmt(crc.ms)} (${throughput(crc.ms)})`);
    console.log(`open and index:               ${fmt(opened.ms)} (${throughput(opened.ms)}), ${(opened.ms / crc.ms).toFixed(2)}× the plain pass (goal ≤ 1.5×)`);
    console.log(`  frame sets ${opened.frames}, bytes read ${(opened.bytesRead / MiB).toFixed(0)} MiB, largest read ${(opened.largestRead / MiB).toFixed(2)} MiB`);
    console.log(`  page heap + array buffers: ${(baseline / MiB).toFixed(1)} MiB before, peak ${(peak / MiB).toFixed(1)} MiB while opening (file ${(size / MiB).toFixed(0)} MiB)`);
    const total = times.read.map((read: number, i: number) => read + times.draw[i]);
    for (const [name, values] of [["read", times.read], ["decode + draw", times.draw], ["frame total", total]] as const) {
      console.log(`per frame ${name.padEnd(14)} median ${fmt(quantile(values, 0.5))}, p95 ${fmt(quantile(values, 0.95))}  (${samples} frames; goal: total within 33.3 ms at 30 fps)`);
    }
  } finally {
    await rig.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
