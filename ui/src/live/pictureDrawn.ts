// A batch of live pictures reached the canvases. Text that follows every
// frame (the footer's newest frame-set id, the automatic depth range) is
// written at that moment, so the engine paints it in the same update as the
// pictures: an update of its own for each frame costs more than the picture
// itself (it halves the depth renders drawn per second in the real window).
/** How long a changed text waits for a picture to be drawn before it is written anyway. */
export const FRAME_SET_ID_LATEST_MS = 250;

const listeners = new Set<() => void>();

export const pictureDrawn = {
  notify(): void {
    for (const listener of [...listeners]) listener();
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
};

export interface WrittenWithPictures {
  /** What `write` shows changed: it is written with the next picture, or FRAME_SET_ID_LATEST_MS from now. */
  changed(): void;
  close(): void;
}

/** Calls `write` whenever pictures are drawn, and once late after a change no picture followed. */
export function writeWithPictures(write: () => void): WrittenWithPictures {
  let late: ReturnType<typeof setTimeout> | undefined;
  const now = () => {
    clearTimeout(late);
    late = undefined;
    write();
  };
  const unsubscribe = pictureDrawn.subscribe(now);
  return {
    changed() {
      late ??= setTimeout(now, FRAME_SET_ID_LATEST_MS);
    },
    close() {
      clearTimeout(late);
      unsubscribe();
    },
  };
}
