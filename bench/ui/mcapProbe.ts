// Runs inside the preview page (Chromium, or the product's own window): the
// recording reader and the drawing code of the page, timed with
// performance.now(), beside one plain CRC-32 pass; and the page's own player
// at 1×, timed from each frame request to its pictures on the canvases.
import { crc32Final, crc32Init, crc32Update } from "@foxglove/crc";
import { RecordingReader } from "../../ui/src/mcap/RecordingReader";
import { drawFrame, type Canvases } from "../../ui/src/mcap/drawFrame";
import { PixelBuffers, prepareFrame } from "../../ui/src/mcap/prepareFrame";
import type { ReadCounter } from "../../ui/src/mcap/source";

const SLICE = 8 * 1024 * 1024;

function file(): File {
  const input = document.querySelector<HTMLInputElement>("#bench-file");
  const chosen = input?.files?.[0];
  if (!chosen) throw new Error("no file chosen");
  return chosen;
}

let reader: RecordingReader | undefined;
const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
// The page's frame requests to its reader worker, as they leave.
const requests: { at: number; position: number }[] = [];
// What the worker made ready in its frame answers and the frames it gave ahead: does this engine colour and decode there?
const answered = { frames: 0, ahead: 0, depth: 0, bitmaps: 0 };
// When each frame read ahead reached the page, by position: was it there before the page asked for it?
const cameAhead = new Map<number, number>();

/**
 * While playing: screen updates that carried a change (after any draw or DOM change one animation
 * frame is asked for, and each that runs is one update; changes before it share it), how late a 0 ms
 * timer runs on the page's thread (a busy thread), and the page's own time in canvas calls.
 */
const watch = { on: false, updates: 0, asked: false, lateness: [] as number[], drawMs: 0 };
function changed() {
  if (!watch.on || watch.asked) return;
  watch.asked = true;
  requestAnimationFrame(() => {
    watch.asked = false;
    watch.updates += 1;
  });
}
function watchCanvasCalls() {
  const prototype = CanvasRenderingContext2D.prototype as unknown as Record<string, (...args: unknown[]) => unknown>;
  for (const name of ["putImageData", "drawImage"]) {
    const original = prototype[name];
    prototype[name] = function (this: unknown, ...args: unknown[]) {
      changed();
      const start = performance.now();
      try {
        return original.apply(this, args);
      } finally {
        if (watch.on) watch.drawMs += performance.now() - start;
      }
    };
  }
  new MutationObserver(changed).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const timer = () => {
    const asked = performance.now();
    setTimeout(() => {
      if (watch.on) watch.lateness.push(performance.now() - asked);
      setTimeout(timer, 50);
    }, 0);
  };
  timer();
}

export const probe = {
  install() {
    const input = Object.assign(document.createElement("input"), { type: "file", id: "bench-file" });
    // On top of the page, so a real click (the product window opens a chooser only on a user's gesture) lands on it.
    Object.assign(input.style, { position: "fixed", left: "0", top: "0", width: "240px", height: "60px", zIndex: "2147483647" });
    document.body.append(input);
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, message: unknown, ...rest: unknown[]) {
      const request = message as { type?: string; position?: number };
      if (request?.type === "frame") requests.push({ at: performance.now(), position: request.position ?? -1 });
      return (post as (...args: unknown[]) => void).call(this, message, ...rest);
    } as typeof Worker.prototype.postMessage;
    const onmessage = Object.getOwnPropertyDescriptor(Worker.prototype, "onmessage");
    if (onmessage?.set) {
      Object.defineProperty(Worker.prototype, "onmessage", {
        ...onmessage,
        set(this: Worker, handler: ((event: MessageEvent) => void) | null) {
          onmessage.set!.call(this, (event: MessageEvent) => {
            const type = event.data?.type;
            const frame = type === "frame" || type === "ahead" ? event.data.frame : undefined;
            if (frame) {
              if (type === "frame") answered.frames++;
              else {
                answered.ahead++;
                cameAhead.set(event.data.position, performance.now());
              }
              if (frame.prepared?.depthRgba) answered.depth++;
              answered.bitmaps += Object.keys(frame.prepared?.bitmaps ?? {}).length;
            }
            handler?.(event);
          });
        },
      });
    }
    watchCanvasCalls();
  },

  /** Takes the bench's chooser out of the way of the page's own controls. */
  hideChooser() {
    document.querySelector<HTMLInputElement>("#bench-file")!.style.display = "none";
  },

  /** One sequential CRC-32 over the whole file, read in 8 MiB slices. */
  async crcPass(): Promise<{ ms: number; crc: number }> {
    const blob = file();
    const start = performance.now();
    let crc = crc32Init();
    for (let at = 0; at < blob.size; at += SLICE) {
      crc = crc32Update(crc, new Uint8Array(await blob.slice(at, at + SLICE).arrayBuffer()));
    }
    return { ms: performance.now() - start, crc: crc32Final(crc) };
  },

  /** The same sequential slices without the CRC: what reading the file alone costs. */
  async readPass(): Promise<{ ms: number }> {
    const blob = file();
    const start = performance.now();
    for (let at = 0; at < blob.size; at += SLICE) await blob.slice(at, at + SLICE).arrayBuffer();
    return { ms: performance.now() - start };
  },

  /** CRC-32 of 64 MiB already in memory: the checksum's own speed in this page. */
  crcInMemory(): { ms: number } {
    const bytes = new Uint8Array(64 * 1024 * 1024).map((_, i) => i * 7);
    const start = performance.now();
    crc32Final(crc32Update(crc32Init(), bytes));
    return { ms: performance.now() - start };
  },

  async open(): Promise<{ ms: number; frames: number; largestRead: number; bytesRead: number }> {
    reader = new RecordingReader();
    counter.bytesRead = 0;
    counter.largestRead = 0;
    const start = performance.now();
    const frames = await reader.open(file(), () => {}, counter);
    return { ms: performance.now() - start, frames: frames.length, ...counter };
  },

  /**
   * `count` frames spread over the recording, each as the reader worker and the page handle it:
   * read (file, CRC, protobuf), prepare (colour map, JPEG bitmaps where the reader makes them) and
   * draw (with the pictures the page decodes itself, in an engine without ImageDecoder), on this thread.
   */
  async frames(total: number, count: number): Promise<{ read: number[]; prepare: number[]; draw: number[] }> {
    const canvases: Canvases = {};
    for (const stream of [1, 2, 3] as const) canvases[stream] = document.body.appendChild(document.createElement("canvas"));
    const read: number[] = [];
    const prepare: number[] = [];
    const draw: number[] = [];
    // As in the product: the page gives the coloured depth back once drawn, to be coloured into again.
    const pixels = new PixelBuffers();
    for (let i = 0; i < count; i++) {
      const position = Math.floor((i * total) / count);
      const t0 = performance.now();
      const frame = await reader!.frame(position);
      const t1 = performance.now();
      frame.prepared = await prepareFrame(frame, 5000, pixels);
      const t2 = performance.now();
      await drawFrame(frame, canvases, 5000, () => true, (buffer) => pixels.give(buffer));
      const t3 = performance.now();
      read.push(t1 - t0);
      prepare.push(t2 - t1);
      draw.push(t3 - t2);
    }
    for (const canvas of Object.values(canvases)) canvas?.remove();
    return { read, prepare, draw };
  },

  /**
   * The page's own player at 1× over `count` consecutive frame sets from the one shown (the recording
   * opened through the page's chooser): per frame, the time from its request to its three pictures
   * on the canvases, and the time between frames shown.
   */
  async playback(count: number): Promise<{
    total: number[];
    period: number[];
    answered: typeof answered;
    heldWhenAsked: number;
    updates: number;
    lateness: number[];
    drawMs: number;
  }> {
    const canvases = [...document.querySelectorAll<HTMLCanvasElement>(".mcap-grid canvas")];
    const button = (names: string[]) =>
      [...document.querySelectorAll<HTMLButtonElement>("button[aria-label]")].find((b) => names.includes(b.getAttribute("aria-label")!));
    const drawnId = () => {
      const ids = canvases.map((canvas) => canvas.dataset.frameSet ?? "");
      return ids[0] !== "" && ids.every((id) => id === ids[0]) ? ids[0] : "";
    };
    const until = async (what: string, test: () => unknown, ms = 120_000) => {
      for (const end = performance.now() + ms; !test(); await new Promise((resolve) => setTimeout(resolve, 10))) {
        if (performance.now() > end) throw new Error(`gave up waiting for ${what}`);
      }
    };
    // The page indexes the whole recording first: minutes for 2 GB on a loaded machine.
    await until("the first frame drawn", () => drawnId() !== "" && button(["Play", "播放"]), 900_000);
    const shown: number[] = [];
    let last = drawnId();
    const observer = new MutationObserver(() => {
      const id = drawnId();
      if (id !== "" && id !== last) {
        last = id;
        shown.push(performance.now());
      }
    });
    for (const canvas of canvases) observer.observe(canvas, { attributes: true, attributeFilter: ["data-frame-set"] });
    const from = requests.length;
    cameAhead.clear();
    Object.assign(watch, { on: true, updates: 0, lateness: [], drawMs: 0 });
    button(["Play", "播放"])!.click();
    await until("playing", () => button(["Pause", "暂停"]));
    // A starved machine may play slower than this allows: the frames shown by then are what it measured.
    await until(`${count} frames played`, () => shown.length >= count || button(["Play", "播放"]), count * 400).catch(() => {});
    button(["Pause", "暂停"])?.click();
    watch.on = false;
    observer.disconnect();
    // While playing, the player asks for a frame only once the one before is drawn: requests and draws alternate.
    const played = requests.slice(from, from + shown.length);
    const asked = played.map((request) => request.at);
    const total = shown.map((at, i) => at - asked[i]).filter((ms) => Number.isFinite(ms));
    const period = shown.slice(1).map((at, i) => at - shown[i]);
    const heldWhenAsked = played.filter((request) => (cameAhead.get(request.position) ?? Infinity) <= request.at).length;
    return { total, period, answered, heldWhenAsked, updates: watch.updates, lateness: watch.lateness, drawMs: watch.drawMs };
  },
};
