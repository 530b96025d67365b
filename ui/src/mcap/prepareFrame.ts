// Readies a decoded frame for drawing inside the reader worker, so the page's
// thread only puts pixels on canvases: the depth image through the colour map,
// the JPEGs decoded to bitmaps where the engine decodes them with ImageDecoder.
// An engine without it decodes from a Blob, and its bitmap is decoded again
// when first drawn, on the drawing thread: those pictures are left to the
// page, whose image elements decode them on the engine's own threads.
import { DEPTH_MINIMUM_MM, colorizeDepth } from "./colorMap";
import { jpegBitmap } from "./jpegBitmap";
import type { DecodedFrame, PreparedImages } from "./recording";

const canDecodeBitmaps = () => typeof ImageDecoder === "function" && typeof createImageBitmap === "function";

/** Most buffers kept for reuse: depth samples and colours of the frames read ahead and of those on their way to and from the page. */
const POOLED_PIXEL_BUFFERS = 12;

/**
 * Depth buffers (samples and colours) the page gave back once it had drawn them. A fresh 4 MB
 * buffer costs more than colouring into it (every page of it is faulted in anew), so the worker
 * copies and colours into these.
 */
export class PixelBuffers {
  #free: ArrayBuffer[] = [];

  give(buffer: ArrayBuffer | undefined): void {
    if (buffer && buffer.byteLength > 0 && this.#free.length < POOLED_PIXEL_BUFFERS) this.#free.push(buffer);
  }

  /** A buffer of exactly `byteLength` bytes, if one is free. */
  take(byteLength: number): ArrayBuffer | undefined {
    const at = this.#free.findIndex((buffer) => buffer.byteLength === byteLength);
    return at < 0 ? undefined : this.#free.splice(at, 1)[0];
  }
}

/** The frame's pictures made ready for drawing with the depth range up to `maximumMm`, the depth coloured into a buffer of `pool` when it has one. */
export async function prepareFrame(frame: DecodedFrame, maximumMm: number, pool?: PixelBuffers): Promise<PreparedImages> {
  const prepared: PreparedImages = { maximumMm, bitmaps: {} };
  const decoding = canDecodeBitmaps()
    ? frame.images
        .filter((image) => image.stream !== 1)
        .map((image) =>
          jpegBitmap(image.bytes).then(
            (bitmap) => void (prepared.bitmaps[image.stream] = bitmap),
            // The page decodes it again and reports what is wrong with it.
            () => {},
          ),
        )
    : [];
  const depth = frame.images.find((image) => image.stream === 1);
  if (depth && maximumMm > DEPTH_MINIMUM_MM) {
    prepared.depthRgba = colorizeDepth(depth, DEPTH_MINIMUM_MM, maximumMm, pool?.take(depth.width * depth.height * 4));
  }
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

/** Frees the bitmaps of a frame that will never be drawn; its coloured depth goes to `recycle`. */
export function releasePrepared(frame: DecodedFrame, recycle?: (buffer: ArrayBuffer) => void): void {
  for (const bitmap of Object.values(frame.prepared?.bitmaps ?? {})) bitmap?.close();
  if (!frame.prepared) return;
  frame.prepared.bitmaps = {};
  if (recycle && frame.prepared.depthRgba) recycle(frame.prepared.depthRgba.buffer);
  delete frame.prepared.depthRgba;
}
