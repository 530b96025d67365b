// Drawing into a canvas, behind one seam: jsdom has no 2D canvas, so tests
// replace this; the browser tests check the pixels.
import { loadImageElement, type ImageLoader } from "./jpegLoadLoop";

export class CanvasUnavailable extends Error {
  constructor() {
    super("Canvas 2D rendering is unavailable");
  }
}

function context(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const context = canvas.getContext("2d");
  if (!context) throw new CanvasUnavailable();
  return context;
}

function sizeTo(canvas: HTMLCanvasElement, width: number, height: number): void {
  // Setting a size clears the canvas and reallocates it; only when it changes.
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
}

/**
 * Draws the first width × height × 4 bytes straight from the reply's own
 * buffer: the ImageData is a view, so the only copy is the browser's own
 * into the canvas.
 */
export function drawRgbaView(canvas: HTMLCanvasElement, rgba: Uint8Array, width: number, height: number): void {
  const target = context(canvas);
  sizeTo(canvas, width, height);
  const view = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, width * height * 4);
  target.putImageData(new ImageData(view, width, height), 0, 0);
}

const reused = new WeakMap<HTMLCanvasElement, ImageData>();

/** The other form: copy into one image buffer kept per canvas, then draw it. */
export function drawRgbaCopy(canvas: HTMLCanvasElement, rgba: Uint8Array, width: number, height: number): void {
  const target = context(canvas);
  sizeTo(canvas, width, height);
  let image = reused.get(canvas);
  if (!image || image.width !== width || image.height !== height) {
    image = new ImageData(width, height);
    reused.set(canvas, image);
  }
  image.data.set(rgba.subarray(0, width * height * 4));
  target.putImageData(image, 0, 0);
}

export interface Picture {
  naturalWidth: number;
  naturalHeight: number;
  /** Lets go of the picture's bytes once drawn. */
  release?(): void;
}

export const canvasSink = {
  drawRgba: drawRgbaView,
  drawPicture(canvas: HTMLCanvasElement, picture: Picture): void {
    const target = context(canvas);
    sizeTo(canvas, picture.naturalWidth, picture.naturalHeight);
    target.drawImage(picture as unknown as CanvasImageSource, 0, 0);
  },
  loadPicture: (async (url, timeoutMs) => {
    const image = await loadImageElement(url, timeoutMs);
    return Object.assign(image, { release: () => image.removeAttribute("src") });
  }) as ImageLoader<Picture>,
};
