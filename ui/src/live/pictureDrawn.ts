// A picture reached one of the live canvases. Text that follows every frame
// set (the footer's newest frame-set id) is written at that moment, so the
// engine paints it in the same update as the picture: an update of its own
// for each frame set costs more than the picture itself (it halves the depth
// renders drawn per second in the real window).
/** How long a new frame-set id waits for a picture to be drawn before it is written anyway. */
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
