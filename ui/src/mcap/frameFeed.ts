// Frames for the reader worker's answers, read ahead while the page plays:
// the frame asked for is answered first, then the next `ahead` positions are
// read and prepared, so the player's next request finds its frame ready.
// Frames read ahead that the page no longer wants are released.
import type { DecodedFrame, PreparedImages } from "./recording";

/** Never more frames read ahead than this, whatever the page asks. */
export const MOST_AHEAD = 4;

export interface FrameFeedParts {
  read: (position: number) => Promise<DecodedFrame>;
  prepare: (frame: DecodedFrame, maximumMm: number) => Promise<PreparedImages>;
  /** Frees what a frame holds beyond its bytes (its bitmaps) when it will never be answered. */
  release: (frame: DecodedFrame) => void;
}

interface Ahead {
  maximumMm: number | undefined;
  frame: Promise<DecodedFrame>;
}

export class FrameFeed {
  #parts: FrameFeedParts;
  #count = 0;
  #ahead = new Map<number, Ahead>();
  #latest = 0;

  constructor(parts: FrameFeedParts) {
    this.#parts = parts;
  }

  /** A recording of `count` frame sets is open; nothing read ahead for the last one is kept. */
  reset(count: number): void {
    this.#drop(() => true);
    this.#count = count;
  }

  /** The frame at `position`, prepared for `maximumMm` when given; then the next `ahead` read ahead. */
  async get(position: number, maximumMm?: number, ahead = 0): Promise<DecodedFrame> {
    const request = ++this.#latest;
    const wanted = new Set<number>();
    for (let next = position + 1; next <= position + Math.min(ahead, MOST_AHEAD) && next < this.#count; next++) wanted.add(next);
    const early = this.#ahead.get(position);
    this.#ahead.delete(position);
    this.#drop((at, entry) => !wanted.has(at) || entry.maximumMm !== maximumMm);
    const reused = early && early.maximumMm === maximumMm ? early : undefined;
    if (early && !reused) this.#release(early);
    const frame = await (reused?.frame ?? this.#make(position, maximumMm));
    // Only the newest request reads ahead; an older one finishing late would bring back what it dropped.
    if (request === this.#latest) {
      for (const at of wanted) if (!this.#ahead.has(at)) this.#ahead.set(at, { maximumMm, frame: this.#make(at, maximumMm) });
    }
    return frame;
  }

  #make(position: number, maximumMm: number | undefined): Promise<DecodedFrame> {
    const frame = this.#parts.read(position).then(async (decoded) =>
      maximumMm === undefined ? decoded : { ...decoded, prepared: await this.#parts.prepare(decoded, maximumMm) },
    );
    frame.catch(() => {}); // a frame read ahead that fails fails again when it is asked for
    return frame;
  }

  #drop(unwanted: (position: number, entry: Ahead) => boolean): void {
    for (const [at, entry] of this.#ahead) {
      if (!unwanted(at, entry)) continue;
      this.#ahead.delete(at);
      this.#release(entry);
    }
  }

  #release(entry: Ahead): void {
    entry.frame.then(this.#parts.release, () => {});
  }
}
