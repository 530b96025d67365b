// The recording is read as byte ranges of a Blob (a browser File, or a file
// Node opened as a Blob), never whole. Every range is checked against the
// file and every length against a cap before anything is allocated, because
// offsets and lengths come from the file itself.
import type { IReadable } from "@mcap/core";

/** The largest record we read in one piece: a 64 MiB image, the rest of its chunk and its framing. */
export const MAX_READ_BYTES = 96 * 1024 * 1024;
/** While indexing, chunks are read front to back in windows of this size, the next one already on its way. */
export const READ_AHEAD_BYTES = 8 * 1024 * 1024;
/** Smaller reads (message indexes, which the reader fetches for every chunk before any chunk) go straight to the file. */
const READ_AHEAD_FROM_BYTES = 64 * 1024;

export class RecordingFileError extends Error {}

export interface ReadCounter {
  /** Bytes handed out by the file, for the benchmark and tests. */
  bytesRead: number;
  largestRead: number;
}

/** What the reader needs of a file: its size and slices of it (a File, or a Blob Node opened). */
export type RecordingFile = Pick<Blob, "size" | "slice">;

interface Window {
  start: number;
  end: number;
  bytes: Promise<Uint8Array>;
}

export interface RecordingReadable extends IReadable {
  /** Sequential reads (indexing) go through read-ahead windows; random reads (frames) go straight to the file. */
  setSequential(sequential: boolean): void;
  /**
   * Starts reading these small ranges (every chunk's message indexes, which the reader asks for one
   * by one before any chunk) several at a time, up to 8 MiB in all; a later read of exactly one of
   * them is answered from it.
   */
  prefetch(ranges: { offset: bigint; length: bigint }[]): void;
}

const PREFETCH_BYTES = 8 * 1024 * 1024;
const PREFETCH_IN_FLIGHT = 8;

export function blobReadable(blob: RecordingFile, counter?: ReadCounter): RecordingReadable {
  const size = blob.size;
  let sequential = false;
  let current: Window | undefined;
  let next: Window | undefined;
  const prefetched = new Map<number, { length: number; bytes: Promise<Uint8Array> }>();

  const slice = (start: number, end: number): Promise<Uint8Array> =>
    blob
      .slice(start, end)
      .arrayBuffer()
      .then((buffer) => {
        if (counter) {
          counter.bytesRead += buffer.byteLength;
          counter.largestRead = Math.max(counter.largestRead, buffer.byteLength);
        }
        return new Uint8Array(buffer);
      });
  const window = (start: number, length: number): Window => {
    const end = Math.min(size, start + Math.max(length, READ_AHEAD_BYTES));
    return { start, end, bytes: slice(start, end) };
  };
  const holds = (w: Window | undefined, start: number, end: number): w is Window => !!w && w.start <= start && end <= w.end;

  return {
    size: async () => BigInt(size),
    setSequential(on: boolean) {
      sequential = on;
      current = next = undefined;
      prefetched.clear();
    },
    prefetch(ranges) {
      let budget = PREFETCH_BYTES;
      const queue: (() => Promise<void>)[] = [];
      for (const { offset, length } of ranges) {
        if (offset < 0n || length <= 0n || offset + length > BigInt(size) || length > BigInt(budget)) continue;
        budget -= Number(length);
        const start = Number(offset);
        let settle!: (task: Promise<Uint8Array>) => void;
        const bytes = new Promise<Uint8Array>((resolve) => (settle = resolve));
        bytes.catch(() => {}); // a failed prefetch is read again, and fails, when it is asked for
        prefetched.set(start, { length: Number(length), bytes });
        queue.push(async () => {
          const task = slice(start, start + Number(length));
          settle(task);
          await task.catch(() => {});
        });
      }
      const drain = async () => {
        for (let task = queue.shift(); task; task = queue.shift()) await task();
      };
      for (let i = 0; i < PREFETCH_IN_FLIGHT; i++) void drain();
    },
    async read(offset: bigint, length: bigint): Promise<Uint8Array> {
      if (offset < 0n || length < 0n || offset > BigInt(size) || length > BigInt(size) - offset) {
        throw new RecordingFileError("Invalid file offset");
      }
      if (length > BigInt(MAX_READ_BYTES)) throw new RecordingFileError("Record is larger than the reader accepts");
      const start = Number(offset);
      const end = start + Number(length);
      const early = prefetched.get(start);
      if (early?.length === end - start) {
        prefetched.delete(start);
        return early.bytes.catch(() => slice(start, end));
      }
      if (!sequential || end - start < READ_AHEAD_FROM_BYTES) return slice(start, end);
      const advance = (to: Window) => {
        current = to;
        next = to.end < size ? window(to.end, 0) : undefined;
      };
      if (current && next && current.start <= start && start < current.end && end > current.end && holds(next, current.end, end)) {
        // A chunk across two windows: join its two parts (one chunk copied, each byte still read once).
        const [head, tail] = [current, next];
        const joined = new Uint8Array(end - start);
        joined.set((await head.bytes).subarray(start - head.start));
        joined.set((await tail.bytes).subarray(0, end - tail.start), head.end - start);
        advance(tail);
        return joined;
      }
      if (!holds(current, start, end)) advance(holds(next, start, end) ? next : window(start, end - start));
      const from = current!;
      return (await from.bytes).subarray(start - from.start, end - from.start);
    },
  };
}
