// The live pictures of one camera frame reach the screen together. Every
// change to a canvas makes the engine paint the page once more, and each of
// those paints holds up the window's main thread, where the replies to the
// live loops wait: a depth render, two infrared pictures and a cloud painted
// at their own moments cost two or three screen updates per camera frame
// instead of one. So a ready picture waits while another one is on its way
// (a depth render or a JPEG load in flight, each holding the queue), and all
// are drawn in one go when the last arrives, or PAINT_LATEST_MS after the
// first without it. The cloud follows: it joins the next batch of pictures
// rather than painting on its own, and is drawn alone only when no batch
// comes within FOLLOW_LATEST_MS.
import { pictureDrawn } from "./pictureDrawn";

/** How long a ready picture waits for pictures still on their way. */
export const PAINT_LATEST_MS = 12;
/** How long the cloud waits to join a batch while the live panes are drawing. */
export const FOLLOW_LATEST_MS = 40;
/** A batch drawn this recently means the live panes are drawing and another batch is coming. */
export const PANES_ACTIVE_MS = 50;

export interface PaintItem {
  draw(): void;
  /** Lets go of a picture that will never be drawn (a newer one replaced it, or it was cancelled). */
  drop?(): void;
}

type Key = object;

export class PaintQueue {
  private holds = 0;
  private readonly pictures = new Map<Key, PaintItem>();
  private readonly followers = new Map<Key, PaintItem>();
  private pictureTimer: ReturnType<typeof setTimeout> | undefined;
  private followTimer: ReturnType<typeof setTimeout> | undefined;
  private lastBatch = -Infinity;

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** A picture is on its way; the returned release (safe to call twice) says it arrived or never will. */
  hold(): () => void {
    this.holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds -= 1;
      if (this.holds === 0 && this.pictures.size > 0) this.flush();
    };
  }

  /** A pane's newest picture: drawn with the batch it joins; a newer one from the same key replaces it. */
  submit(key: Key, item: PaintItem): void {
    this.pictures.get(key)?.drop?.();
    this.pictures.set(key, item);
    if (this.holds === 0) return this.flush();
    this.pictureTimer ??= setTimeout(() => this.flush(), PAINT_LATEST_MS);
  }

  /** A picture that rides along with the next batch (the cloud); drawn at once while no pane is drawing. */
  follow(key: Key, item: PaintItem): void {
    const comingSoon = this.holds > 0 || this.pictures.size > 0 || this.now() - this.lastBatch < PANES_ACTIVE_MS;
    if (!comingSoon) {
      this.cancel(key);
      return item.draw();
    }
    this.followers.get(key)?.drop?.();
    this.followers.set(key, item);
    this.followTimer ??= setTimeout(() => this.drawFollowers(), FOLLOW_LATEST_MS);
  }

  /** Forgets a key's pictures not yet drawn (its pane went away or forgot its state). */
  cancel(key: Key): void {
    for (const items of [this.pictures, this.followers]) {
      items.get(key)?.drop?.();
      items.delete(key);
    }
  }

  private flush(): void {
    clearTimeout(this.pictureTimer);
    this.pictureTimer = undefined;
    const batch = [...this.pictures.values()];
    this.pictures.clear();
    if (batch.length === 0) return;
    this.lastBatch = this.now();
    drawAll(batch);
    this.drawFollowers();
    // Text that follows every frame set is written in the same update.
    pictureDrawn.notify();
  }

  private drawFollowers(): void {
    clearTimeout(this.followTimer);
    this.followTimer = undefined;
    const followers = [...this.followers.values()];
    this.followers.clear();
    drawAll(followers);
  }
}

/** One pane's failure must not cost the others their pictures (painters report their own; this is the last guard). */
function drawAll(items: readonly PaintItem[]): void {
  for (const item of items) {
    try {
      item.draw();
    } catch (error) {
      console.error("live picture could not be drawn", error);
    }
  }
}

/** The page's one queue: every live canvas and the cloud draw through it. */
export const paintQueue = new PaintQueue();
