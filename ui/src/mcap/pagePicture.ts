// A JPEG made ready to draw on the page. Where the engine has no ImageDecoder
// (the product's window) the picture is decoded by an image element: its
// decode() runs on the engine's own decoding threads and the decoded image
// draws at once, where a bitmap made from a Blob is decoded only when first
// drawn, on the thread that draws it (there a frame set's two pictures took
// some 12 ms the first way and 50 the second, in a worker or not). Should the
// element fail, the picture is decoded as elsewhere, so a bad picture gives
// the engine's own reason, as it always has.
import { jpegBitmap } from "./jpegBitmap";
import type { DecodedFrame, FrameImage } from "./recording";

export interface Picture {
  source: CanvasImageSource;
  width: number;
  height: number;
  /** Frees the decoded pixels once drawn. */
  close(): void;
}

export const fromBitmap = (bitmap: ImageBitmap): Picture => ({
  source: bitmap,
  width: bitmap.width,
  height: bitmap.height,
  close: () => bitmap.close(),
});

/** Whether this engine's pictures are decoded by image elements (no ImageDecoder, a page with a document). */
export const decodesByImage = () =>
  typeof ImageDecoder !== "function" && typeof Image === "function" && typeof URL.createObjectURL === "function";

/** The JPEG decoded by an image element. */
export async function decodeByImage(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
  const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    return { source: image, width: image.naturalWidth, height: image.naturalHeight, close: () => image.removeAttribute("src") };
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** The JPEG as a picture, the way this engine decodes it best. */
export function pagePicture(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
  const asBitmap = () => jpegBitmap(bytes).then(fromBitmap);
  return decodesByImage() ? decodeByImage(bytes).catch(asBitmap) : asBitmap();
}

// Pictures of frames read ahead, decoding while the frames wait for their turn.
const early = new WeakMap<FrameImage, Promise<Picture>>();

/** Starts decoding the pictures the worker did not make ready, where the page decodes them, so they are ready at the frame's turn. */
export function decodeEarly(frame: DecodedFrame): void {
  if (!decodesByImage()) return;
  for (const image of frame.images) {
    if (image.stream === 1 || frame.prepared?.bitmaps[image.stream] || early.has(image)) continue;
    const picture = pagePicture(image.bytes);
    picture.catch(() => {}); // fails again, with its reason, when the frame is drawn
    early.set(image, picture);
  }
}

/** The picture of `image`, decoded early or now; an early one is taken once. */
export function takePicture(image: FrameImage): Promise<Picture> {
  const picture = early.get(image);
  early.delete(image);
  return picture ?? pagePicture(image.bytes);
}

/** A frame that will never be drawn: its early pictures freed. */
export function dropEarly(frame: DecodedFrame): void {
  for (const image of frame.images) {
    const picture = early.get(image);
    if (!picture) continue;
    early.delete(image);
    picture.then(
      (decoded) => decoded.close(),
      () => {},
    );
  }
}
