// What the reader hands out: the frame list, decoded frames and their images.
import type { StreamNumber } from "./schemas";

/** One frame set of the frame list, its 64-bit values as decimal texts. */
export interface FrameEntry {
  id: string;
  deviceTimestampUs: string;
}

/** A depth image: width, height, row step and 16-bit little-endian samples. A JPEG: 0, 0, 0 and the whole file. */
export interface FrameImage {
  stream: StreamNumber;
  width: number;
  height: number;
  step: number;
  bytes: Uint8Array<ArrayBuffer>;
}

/**
 * What the reader worker made ready for drawing where the engine lets it: the depth image coloured
 * for `maximumMm` (width × height RGBA) and the JPEGs decoded to bitmaps. Whatever is missing, or a
 * depth range that has changed since, the page prepares itself from the images.
 */
export interface PreparedImages {
  maximumMm: number;
  depthRgba?: Uint8ClampedArray<ArrayBuffer>;
  bitmaps: Partial<Record<StreamNumber, ImageBitmap>>;
}

export interface DecodedFrame {
  id: string;
  deviceTimestampUs: string;
  images: FrameImage[];
  prepared?: PreparedImages;
}
