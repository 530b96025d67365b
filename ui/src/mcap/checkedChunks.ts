// The recorder closes a chunk after the message that fills it, so a frame set
// usually lies across two chunks and the next frame set starts in the second:
// while playing, every chunk would be read and its CRC computed twice. The
// chunks read for frames are kept here, checked, the least recently used
// dropped past a bound of a few chunks.
import type { McapTypes } from "@mcap/core";

/** Kept chunks stay within this many bytes; a chunk longer than this alone is read each time. */
export const CHECKED_CHUNK_BYTES = 16 * 1024 * 1024;

interface Entry {
  bytes: number;
  records: Promise<Uint8Array>;
}

export class CheckedChunks {
  #load: (index: McapTypes.ChunkIndex) => Promise<Uint8Array>;
  #limit: number;
  #entries = new Map<bigint, Entry>();
  #total = 0;

  /** `load` reads a chunk and gives its checked records. */
  constructor(load: (index: McapTypes.ChunkIndex) => Promise<Uint8Array>, limit = CHECKED_CHUNK_BYTES) {
    this.#load = load;
    this.#limit = limit;
  }

  has(index: McapTypes.ChunkIndex): boolean {
    return this.#entries.has(index.chunkStartOffset);
  }

  /** The chunk's checked records, loaded once while kept; a chunk that failed is loaded again when asked for. */
  records(index: McapTypes.ChunkIndex): Promise<Uint8Array> {
    const key = index.chunkStartOffset;
    const kept = this.#entries.get(key);
    if (kept) {
      this.#entries.delete(key);
      this.#entries.set(key, kept);
      return kept.records;
    }
    const records = this.#load(index);
    const bytes = Number(index.chunkLength);
    if (bytes > this.#limit) return records;
    const entry = { bytes, records };
    this.#entries.set(key, entry);
    this.#total += bytes;
    records.catch(() => this.#entries.get(key) === entry && this.#forget(key));
    for (const [oldest] of this.#entries) {
      if (this.#total <= this.#limit) break;
      this.#forget(oldest);
    }
    return records;
  }

  #forget(key: bigint): void {
    const entry = this.#entries.get(key);
    if (!entry) return;
    this.#entries.delete(key);
    this.#total -= entry.bytes;
  }
}
