// The recording is read as byte ranges of a Blob (a browser File, or a file
// Node opened as a Blob), never whole. Every range is checked against the
// file and every length against a cap before anything is allocated, because
// offsets and lengths come from the file itself.
import type { IReadable } from "@mcap/core";
import type { ByteRange } from "./ranges";

/** The largest record we read in one piece: a 64 MiB image, the rest of its chunk and its framing. */
export const MAX_READ_BYTES = 96 * 1024 * 1024;
/** While indexing, the file is read front to back in windows of this size... */
export const READ_AHEAD_BYTES = 8 * 1024 * 1024;
/** ...this many of them on their way beyond the one being read, so reading overlaps checking and indexing. */
export const READ_AHEAD_WINDOWS = 2;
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
  /**
   * Starts reading these ranges (a frame set's chunks, merged) at once, one read each; until the
   * returned release is called, any read lying inside one of them is answered from it. Ranges
   * outside the file or over the cap are left to the read that asks for them, which refuses them.
   */
  hold(ranges: readonly ByteRange[]): () => void;
}

const PREFETCH_BYTES = 8 * 1024 * 1024;
const PREFETCH_IN_FLIGHT = 8;

export function blobReadable(blob: RecordingFile, counter?: ReadCounter): RecordingReadable {
  const size = blob.size;
  let sequential = false;
  // Consecutive read-ahead windows; the first holds the current read position.
  let windows: Window[] = [];
  const prefetched = new Map<number, { length: number; bytes: Promise<Uint8Array> }>();
  const held = new Set<Window>();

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
    const bytes = slice(start, end);
    bytes.catch(() => {}); // a window nobody reads may fail unheard; one that is read fails its read
    return { start, end, bytes };
  };
  const fill = (through: number) => {
    for (let last = windows[windows.length - 1]; last && last.end < size && (windows.length <= READ_AHEAD_WINDOWS || last.end < through); ) {
      windows.push((last = window(last.end, 0)));
    }
  };
  const sequentialRead = async (start: number, end: number): Promise<Uint8Array> => {
    while (windows.length > 0 && windows[0].end <= start) windows.shift();
    if (windows.length === 0 || windows[0].start > start) windows = [window(start, end - start)];
    fill(end);
    const first = windows[0];
    if (end <= first.end) {
      const bytes = (await first.bytes).subarray(start - first.start, end - first.start);
      fill(end);
      return bytes;
    }
    // A record across windows: join its parts (the record copied, each byte still read once).
    const joined = new Uint8Array(end - start);
    for (const part of windows) {
      if (part.start >= end) break;
      const bytes = await part.bytes;
      const from = Math.max(start, part.start);
      joined.set(bytes.subarray(from - part.start, Math.min(end, part.end) - part.start), from - start);
    }
    while (windows.length > 1 && windows[0].end <= end) windows.shift();
    fill(end);
    return joined;
  };

  return {
    size: async () => BigInt(size),
    setSequential(on: boolean) {
      sequential = on;
      windows = [];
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
    hold(ranges) {
      const pieces = ranges
        .filter(({ start, end }) => start >= 0 && start < end && end <= size && end - start <= MAX_READ_BYTES)
        .map(({ start, end }) => {
          const bytes = slice(start, end);
          bytes.catch(() => {}); // a failed piece is read again, and fails, when it is asked for
          return { start, end, bytes };
        });
      for (const piece of pieces) held.add(piece);
      return () => {
        for (const piece of pieces) held.delete(piece);
      };
    },
    async read(offset: bigint, length: bigint): Promise<Uint8Array> {
      if (offset < 0n || length < 0n || offset > BigInt(size) || length > BigInt(size) - offset) {
        throw new RecordingFileError("Invalid file offset");
      }
      if (length > BigInt(MAX_READ_BYTES)) throw new RecordingFileError("Record is larger than the reader accepts");
      const start = Number(offset);
      const end = start + Number(length);
      for (const piece of held) {
        if (piece.start <= start && end <= piece.end) {
          return piece.bytes.then(
            (bytes) => bytes.subarray(start - piece.start, end - piece.start),
            () => slice(start, end),
          );
        }
      }
      const early = prefetched.get(start);
      if (early?.length === end - start) {
        prefetched.delete(start);
        return early.bytes.catch(() => slice(start, end));
      }
      if (!sequential || end - start < READ_AHEAD_FROM_BYTES) return slice(start, end);
      return sequentialRead(start, end);
    },
  };
}
