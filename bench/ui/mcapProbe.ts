// Runs inside the preview page: the recording reader and the drawing code of
// the page, timed with performance.now(), beside one plain CRC-32 pass.
import { crc32Final, crc32Init, crc32Update } from "@foxglove/crc";
import { RecordingReader } from "../../ui/src/mcap/RecordingReader";
import { drawFrame, type Canvases } from "../../ui/src/mcap/drawFrame";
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

export const probe = {
  install() {
    const input = Object.assign(document.createElement("input"), { type: "file", id: "bench-file" });
    document.body.append(input);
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

  /** Read (file, CRC, protobuf) and decode-and-draw times of `count` frames spread over the recording. */
  async frames(total: number, count: number): Promise<{ read: number[]; draw: number[] }> {
    const canvases: Canvases = {};
    for (const stream of [1, 2, 3] as const) canvases[stream] = document.body.appendChild(document.createElement("canvas"));
    const read: number[] = [];
    const draw: number[] = [];
    for (let i = 0; i < count; i++) {
      const position = Math.floor((i * total) / count);
      const t0 = performance.now();
      const frame = await reader!.frame(position);
      const t1 = performance.now();
      await drawFrame(frame, canvases, 5000, () => true);
      draw.push(performance.now() - t1);
      read.push(t1 - t0);
    }
    return { read, draw };
  },
};
