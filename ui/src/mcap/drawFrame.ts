// Puts a decoded frame on the page's three canvases: depth through the colour
// map, JPEGs decoded by the browser, each taken ready-made from the reader
// worker when it made it (the depth only for the range still chosen) or from
// the page's early decoding of a frame read ahead.
// Everything is prepared first and drawn only if the frame is still wanted,
// so a stale frame never overwrites a newer one.
import { colorizeDepth } from "./colorMap";
import { fromBitmap, takePicture, type Picture } from "./pagePicture";
import type { DecodedFrame } from "./recording";
import type { StreamNumber } from "./schemas";

export type Canvases = Partial<Record<StreamNumber, HTMLCanvasElement | null>>;

type Prepared = { stream: StreamNumber; width: number; height: number } & (
  | { kind: "pixels"; pixels: ImageData }
  | { kind: "picture"; picture: Picture }
);

/** `recycle` takes back the worker's coloured depth once it is on its canvas. */
export type DrawFrame = (
  frame: DecodedFrame,
  canvases: Canvases,
  maximumMm: number,
  stillWanted: () => boolean,
  recycle?: (buffer: ArrayBuffer) => void,
) => Promise<boolean>;

export const drawFrame: DrawFrame = async (frame, canvases, maximumMm, stillWanted, recycle) => {
  const prepared: Prepared[] = [];
  const ready = frame.prepared;
  try {
    // The browser decodes the JPEGs while the depth image is coloured here.
    const decoding = frame.images
      .filter((image) => image.stream !== 1)
      .map((image) => {
        // A picture is drawn once and then closed: a redraw of this frame decodes its JPEG again.
        const bitmap = ready?.bitmaps[image.stream];
        if (ready && bitmap) delete ready.bitmaps[image.stream];
        return (bitmap ? Promise.resolve(fromBitmap(bitmap)) : takePicture(image)).then((picture) => {
          prepared.push({ stream: image.stream, width: picture.width, height: picture.height, kind: "picture", picture });
        });
      });
    for (const image of frame.images) {
      if (image.stream !== 1) continue;
      const rgba = ready?.maximumMm === maximumMm && ready.depthRgba ? ready.depthRgba : colorizeDepth(image, 200, maximumMm);
      const pixels = new ImageData(rgba, image.width, image.height);
      prepared.push({ stream: 1, width: image.width, height: image.height, kind: "pixels", pixels });
    }
    const settled = await Promise.allSettled(decoding);
    const failure = settled.find((result) => result.status === "rejected");
    if (failure) throw (failure as PromiseRejectedResult).reason;
    if (!stillWanted()) return false;
    for (const item of prepared) {
      const canvas = canvases[item.stream];
      if (!canvas) continue;
      // Giving a canvas its size, even the one it has, clears it and makes its pixels anew: only when it changes.
      if (canvas.width !== item.width) canvas.width = item.width;
      if (canvas.height !== item.height) canvas.height = item.height;
      const context = canvas.getContext("2d");
      if (item.kind === "pixels") context?.putImageData(item.pixels, 0, 0);
      else context?.drawImage(item.picture.source, 0, 0);
      canvas.dataset.frameSet = frame.id;
    }
    // The pixels are the canvas's own now: the worker's buffer goes back to it (a redraw colours here).
    if (ready?.depthRgba && recycle) {
      recycle(ready.depthRgba.buffer);
      delete ready.depthRgba;
    }
    return true;
  } finally {
    for (const item of prepared) if (item.kind === "picture") item.picture.close();
  }
};

export function clearCanvases(canvases: Canvases) {
  for (const canvas of Object.values(canvases)) {
    if (!canvas) continue;
    canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    delete canvas.dataset.frameSet;
  }
}
