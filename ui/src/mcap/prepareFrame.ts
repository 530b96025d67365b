// Readies a decoded frame for drawing inside the reader worker, so the page's
// thread only puts pixels on canvases: the depth image through the colour map,
// the JPEGs decoded to bitmaps where the engine offers createImageBitmap in a
// worker. What cannot be made here is left for the page to make.
import { DEPTH_MINIMUM_MM, colorizeDepth } from "./colorMap";
import type { DecodedFrame, PreparedImages } from "./recording";

const canDecodeBitmaps = () => typeof createImageBitmap === "function" && typeof Blob === "function";

/** The frame's pictures made ready for drawing with the depth range up to `maximumMm`. */
export async function prepareFrame(frame: DecodedFrame, maximumMm: number): Promise<PreparedImages> {
  const prepared: PreparedImages = { maximumMm, bitmaps: {} };
  const decoding = canDecodeBitmaps()
    ? frame.images
        .filter((image) => image.stream !== 1)
        .map((image) =>
          createImageBitmap(new Blob([image.bytes], { type: "image/jpeg" })).then(
            (bitmap) => void (prepared.bitmaps[image.stream] = bitmap),
            // The page decodes it again and reports what is wrong with it.
            () => {},
          ),
        )
    : [];
  const depth = frame.images.find((image) => image.stream === 1);
  if (depth && maximumMm > DEPTH_MINIMUM_MM) prepared.depthRgba = colorizeDepth(depth, DEPTH_MINIMUM_MM, maximumMm);
  await Promise.all(decoding);
  return prepared;
}

/** What goes along with the frame by transfer rather than by copy. */
export function transferablesOf(frame: DecodedFrame): Transferable[] {
  const transfer: Transferable[] = frame.images.map((image) => image.bytes.buffer);
  if (frame.prepared?.depthRgba) transfer.push(frame.prepared.depthRgba.buffer);
  for (const bitmap of Object.values(frame.prepared?.bitmaps ?? {})) if (bitmap) transfer.push(bitmap);
  return transfer;
}

/** Frees the bitmaps of a frame that will never be drawn. */
export function releasePrepared(frame: DecodedFrame): void {
  for (const bitmap of Object.values(frame.prepared?.bitmaps ?? {})) bitmap?.close();
  if (frame.prepared) frame.prepared.bitmaps = {};
}
