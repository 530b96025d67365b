// One JPEG load at a time per canvas: a newer frame only replaces the pending
// URL, so at most one decode is in flight and frames in between are skipped.

export const DECODE_TIMEOUT_MS = 2000;
export const FAILURES_SHOWN = 3;

/** Loads one URL into a decoded picture; the seam tests replace. */
export type ImageLoader<T> = (url: string, timeoutMs: number) => Promise<T>;

export interface LoadLoopEvents<T> {
  /** A picture that arrived for the current state of the canvas. */
  loaded(picture: T): void;
  /** The consecutive failure count after a failed load. */
  failed(count: number, error: unknown): void;
}

export class JpegLoadLoop<T> {
  private pending: string | null = null;
  private running = false;
  private generation = 0;
  private failures = 0;
  private closed = false;

  constructor(
    private readonly load: ImageLoader<T>,
    private readonly events: LoadLoopEvents<T>,
  ) {}

  offer(url: string): void {
    if (this.closed) return;
    this.pending = url;
    if (!this.running) void this.run();
  }

  /** The canvas forgot its state: the pending URL goes, a load in flight is discarded when it ends. */
  forget(): void {
    this.generation++;
    this.pending = null;
    this.failures = 0;
  }

  close(): void {
    this.closed = true;
    this.forget();
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.pending !== null && !this.closed) {
        const url = this.pending;
        this.pending = null;
        const generation = this.generation;
        try {
          const picture = await this.load(url, DECODE_TIMEOUT_MS);
          if (generation !== this.generation || this.closed) continue;
          this.failures = 0;
          this.events.loaded(picture);
        } catch (error) {
          if (generation !== this.generation || this.closed) continue;
          this.failures++;
          this.events.failed(this.failures, error);
        }
      }
    } finally {
      this.running = false;
    }
  }
}

/**
 * The browser's loader: an image decoded off the main thread, abandoned after
 * the time-out. A failed or abandoned image lets go of its source here; a
 * loaded one once the canvas has drawn it.
 */
export function loadImageElement(url: string, timeoutMs: number): Promise<HTMLImageElement> {
  const image = new Image();
  image.decoding = "async";
  image.src = url;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("Preview image decode timed out")), timeoutMs);
  });
  return Promise.race([image.decode().then(() => image), timeout]).then(
    (loaded) => {
      clearTimeout(timer);
      return loaded;
    },
    (error: unknown) => {
      clearTimeout(timer);
      image.removeAttribute("src");
      throw error;
    },
  );
}
