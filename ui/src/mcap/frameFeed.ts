// Frames for the reader worker's answers, read ahead while the page plays:
// the frame asked for is answered first, then the next `ahead` positions are
// read, prepared and given to the page as each is ready, so that when its
// time comes the page draws it without asking. A frame given stays the
// page's while it lies in the playing window for the same depth range; the
// page asks for it then as one it holds, and nothing is read or answered.
// Frames read ahead that the page no longer wants are released.
import type { DecodedFrame, PreparedImages } from "./recording";

/** Never more frames read ahead than this, whatever the page asks. */
export const MOST_AHEAD = 4;

export interface FrameFeedParts {
  read: (position: number) => Promise<DecodedFrame>;
  prepare: (frame: DecodedFrame, maximumMm: number) => Promise<PreparedImages>;
  /** Frees what a frame holds beyond its bytes (its bitmaps) when it will never be answered. */
  release: (frame: DecodedFrame) => void;
  /** Hands a frame read ahead to the page, which keeps it until its turn. */
  give: (position: number, frame: DecodedFrame) => void;
}

interface Ahead {
  maximumMm: number | undefined;
  frame: Promise<DecodedFrame>;
}

export class FrameFeed {
  #parts: FrameFeedParts;
  #count = 0;
  /** Frames being read ahead, not yet given. */
  #ahead = new Map<number, Ahead>();
  /** Positions given to the page for the range `#givenFor`, kept there while in the playing window. */
  #given = new Set<number>();
  #givenFor: number | undefined;
  #latest = 0;

  constructor(parts: FrameFeedParts) {
    this.#parts = parts;
  }

  /** A recording of `count` frame sets is open; nothing read ahead for the last one is kept. */
  reset(count: number): void {
    this.#drop(() => true);
    this.#given.clear();
    this.#count = count;
  }

  /**
   * The frame at `position`, prepared for `maximumMm` when given; nothing when the page `held` it or
   * it is already on its way there. Then the next `ahead` are read ahead and given.
   */
  async get(position: number, maximumMm?: number, ahead = 0, held = false): Promise<DecodedFrame | undefined> {
    const request = ++this.#latest;
    const wanted = new Set<number>();
    for (let next = position + 1; next <= position + Math.min(ahead, MOST_AHEAD) && next < this.#count; next++) wanted.add(next);
    // The page lets go of what it was given when it stops playing or changes the range.
    if (ahead === 0 || maximumMm !== this.#givenFor) this.#given.clear();
    this.#givenFor = maximumMm;
    const onItsWay = this.#given.has(position);
    for (const at of this.#given) if (!wanted.has(at)) this.#given.delete(at);
    const early = this.#ahead.get(position);
    this.#ahead.delete(position);
    this.#drop((at, entry) => !wanted.has(at) || entry.maximumMm !== maximumMm);
    const reused = early && early.maximumMm === maximumMm && !held ? early : undefined;
    if (early && !reused) this.#release(early);
    const frame = held || onItsWay ? undefined : await (reused?.frame ?? this.#make(position, maximumMm));
    // Only the newest request reads ahead; an older one finishing late would bring back what it dropped.
    if (request === this.#latest) {
      for (const at of wanted) if (!this.#ahead.has(at) && !this.#given.has(at)) this.#readAhead(at, maximumMm);
    }
    return frame;
  }

  #readAhead(position: number, maximumMm: number | undefined): void {
    const entry = { maximumMm, frame: this.#make(position, maximumMm) };
    this.#ahead.set(position, entry);
    // A frame that fails stays here and fails again when it is asked for.
    entry.frame.then(
      (frame) => {
        if (this.#ahead.get(position) !== entry) return; // dropped, and released there
        this.#ahead.delete(position);
        this.#given.add(position);
        this.#parts.give(position, frame);
      },
      () => {},
    );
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
