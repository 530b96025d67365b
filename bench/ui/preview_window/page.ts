// The preview benchmark's page side in the product's own window, injected by
// run.sh into lumiquart-tool-sim (CONFIG built in by the bundle). On the main
// page it moves on to mcap.html; there it runs the same probe as the Chromium
// benchmark, every file chosen through the test executable's scripted file
// chooser with a real click, and reports "[test] bench ..." lines: the
// figures as one JSON line, and the marks the script samples the web
// process's memory between.
import { probe } from "../mcapProbe";

declare const CONFIG: { recording: string; rounds: number };

interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}
const lq = (window as unknown as { __LQ_WEBVIEW__: Bridge }).__LQ_WEBVIEW__;
const report = (line: string) => lq.invoke("test_report_line", { line: `bench ${line}` });
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function until<T>(what: string, test: () => T | null | undefined | false, ms = 60_000): Promise<T> {
  for (const end = performance.now() + ms; ; await sleep(20)) {
    const found = test();
    if (found) return found;
    if (performance.now() > end) throw new Error(`gave up waiting for ${what}`);
  }
}

/** Chooses the recording in `input` through the scripted chooser, opened by a real click on `target`. */
async function choose(input: HTMLInputElement, target: Element): Promise<void> {
  await lq.invoke("test_dialog_answers", { answers: [CONFIG.recording] });
  const changed = new Promise((resolve) => input.addEventListener("change", resolve, { once: true }));
  const box = target.getBoundingClientRect();
  await lq.invoke("test_click", { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  await Promise.race([changed, sleep(20_000).then(() => Promise.reject(new Error("the chooser gave no file")))]);
}

async function run(): Promise<void> {
  await until("the preview page", () => document.querySelector("h1"));
  probe.install();
  const benchInput = document.querySelector<HTMLInputElement>("#bench-file")!;
  await choose(benchInput, benchInput);
  const crcMemory = probe.crcInMemory();
  let [readOnly, crc] = [Infinity, Infinity];
  let opened = { ms: Infinity, frames: 0, largestRead: 0, bytesRead: 0 };
  for (let round = 0; round < CONFIG.rounds; round++) {
    readOnly = Math.min(readOnly, (await probe.readPass()).ms);
    crc = Math.min(crc, (await probe.crcPass()).ms);
    const open = await probe.open();
    if (open.ms < opened.ms) opened = open;
  }
  // The script samples the web process's memory between these two marks.
  await report("memory start");
  await sleep(500);
  await probe.open();
  await report("memory end");
  const spread = await probe.frames(opened.frames, Math.min(60, opened.frames));
  probe.hideChooser();
  const pageInput = document.querySelector<HTMLInputElement>('[data-testid="mcap-file"]')!;
  const openButton = [...document.querySelectorAll("header button")].find((b) => /^(Open MCAP|打开 MCAP)$/.test(b.textContent?.trim() ?? ""));
  await choose(pageInput, openButton ?? pageInput);
  const playback = await probe.playback(Math.min(150, opened.frames - 1));
  await report(`figures ${JSON.stringify({ rounds: CONFIG.rounds, readOnlyMs: readOnly, crcMs: crc, crcMemoryMs: crcMemory.ms, opened, spread, playback })}`);
}

if (document.querySelector("#root")) {
  if (!location.pathname.endsWith("/mcap.html")) location.assign("mcap.html");
  else run().then(
    () => report("done"),
    (error: unknown) => report(`failed ${error instanceof Error ? error.message : String(error)}`),
  );
}
