// The range the newest depth render used (shown by the inspector while the
// range is automatic). It changes with nearly every render, so it is kept
// out of the shell's state, where each change would render the whole page:
// only its reader renders, and the change is handed over with the pictures
// of the same frame, so both are painted in one update.
import { writeWithPictures } from "../live/pictureDrawn";
import type { DepthRange } from "./liveSession";

export interface DepthRangeStore {
  /** The newest render's range; readers hear of it with the next pictures drawn. */
  set(range: DepthRange): void;
  /** No range (a new session): readers hear of it at once. */
  clear(): void;
  subscribe(listener: () => void): () => void;
  shown(): DepthRange | null;
}

export function createDepthRangeStore(): DepthRangeStore {
  let newest: DepthRange | null = null;
  let shown: DepthRange | null = null;
  const listeners = new Set<() => void>();
  const show = () => {
    if (shown === newest) return;
    shown = newest;
    for (const listener of [...listeners]) listener();
  };
  let written: ReturnType<typeof writeWithPictures> | null = null;
  return {
    set(range) {
      newest = range;
      written?.changed();
    },
    clear() {
      newest = null;
      show();
    },
    subscribe(listener) {
      listeners.add(listener);
      written ??= writeWithPictures(show);
      if (shown !== newest) written.changed();
      return () => {
        listeners.delete(listener);
        if (listeners.size > 0) return;
        written?.close();
        written = null;
      };
    },
    shown: () => shown,
  };
}
