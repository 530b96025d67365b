// One pane's renderer: it draws the stream's newest entry the moment the live
// loops publish it, outside the view tree's render cycle, so a frame reaches
// its canvas without waiting for the pane to render. The pane's view only
// hears about what changes slowly (drawn, an error).
import { isDesktopRuntime } from "../api/bridge";
import { streamFrameUrl } from "../api/frameUrls";
import type { FrameSetMember } from "../api/schemas";
import { canvasSink, type Picture } from "./canvasSink";
import { frameStore, type StreamEntry } from "./frameStore";
import { FAILURES_SHOWN, JpegLoadLoop } from "./jpegLoadLoop";
import { paintQueue } from "./paintQueue";

/** What the pane shows for an entry: its member and session, as the pane chooses them now. */
export interface PaneSource {
  member: FrameSetMember | undefined;
  session: string | null;
}

export interface PainterEvents {
  canvas(): HTMLCanvasElement | null;
  source(entry: StreamEntry | undefined): PaneSource;
  /** A picture reached the canvas. */
  drew(): void;
  /** A render shorter than its member; nothing was drawn. */
  geometryFailed(member: FrameSetMember, received: number): void;
  /** Three loads in a row failed. */
  loadsFailed(): void;
  drawFailed(error: unknown): void;
}

export class StreamPainter {
  private shown: StreamEntry | undefined;
  private loading: () => void = () => {};
  private readonly loop: JpegLoadLoop<Picture>;
  private readonly unsubscribe: () => void;

  constructor(
    private readonly streamId: number,
    private readonly events: PainterEvents,
  ) {
    // A load in flight holds the queue, so the pictures of its camera frame
    // wait for it; one this pane will discard holds nobody up.
    const load = (url: string, timeoutMs: number) => {
      const arrived = paintQueue.hold();
      this.loading = arrived;
      return canvasSink.loadPicture(url, timeoutMs).finally(arrived);
    };
    this.loop = new JpegLoadLoop<Picture>(load, {
      loaded: (picture) => this.drawPicture(picture),
      failed: (count) => {
        if (count >= FAILURES_SHOWN) events.loadsFailed();
      },
    });
    this.unsubscribe = frameStore.subscribe(() => this.paint());
  }

  /** Draws the stream's entry unless it is the one drawn last. */
  paint(): void {
    const entry = frameStore.stream(this.streamId);
    if (entry === this.shown) return;
    this.shown = entry;
    if (entry) this.draw(entry);
  }

  /** Draws the current entry again (the page became visible, a retry). */
  redraw(): void {
    this.shown = undefined;
    this.paint();
  }

  /** The pane forgot its state: a pending load goes, one in flight is discarded; the current entry is drawn anew. */
  forget(): void {
    this.loop.forget();
    this.loading();
    paintQueue.cancel(this);
    this.redraw();
  }

  close(): void {
    this.unsubscribe();
    this.loop.close();
    this.loading();
    paintQueue.cancel(this);
  }

  private draw(entry: StreamEntry): void {
    const { member, session } = this.events.source(entry);
    if (!member) return;
    if (member.mediaType === "depth16le" && "rgba" in entry) return this.drawDepth(member, entry.rgba);
    if (member.mediaType === "image/jpeg" && "token" in entry && session && isDesktopRuntime()) {
      const url = streamFrameUrl(session, this.streamId, entry.token);
      if (url) this.loop.offer(url);
    }
  }

  private drawDepth(member: FrameSetMember, rgba: Uint8Array): void {
    if (!this.events.canvas()) return;
    if (rgba.byteLength < member.width * member.height * 4) return this.events.geometryFailed(member, rgba.byteLength);
    paintQueue.submit(this, {
      draw: () => {
        const canvas = this.events.canvas();
        if (!canvas) return;
        try {
          canvasSink.drawRgba(canvas, rgba, member.width, member.height);
          this.events.drew();
        } catch (error) {
          this.events.drawFailed(error);
        }
      },
    });
  }

  private drawPicture(picture: Picture): void {
    paintQueue.submit(this, {
      draw: () => {
        const canvas = this.events.canvas();
        try {
          if (!canvas) return;
          canvasSink.drawPicture(canvas, picture);
          this.events.drew();
        } catch (error) {
          this.events.drawFailed(error);
        } finally {
          picture.release?.();
        }
      },
      drop: () => picture.release?.(),
    });
  }
}
