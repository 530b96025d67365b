// The depth colour map: 0 is black (no depth); otherwise the hue runs from
// red at the minimum through yellow, green and cyan to blue at the maximum,
// fully saturated and at full value.
import type { FrameImage } from "./recording";

export const DEPTH_MINIMUM_MM = 200;
export const DEPTH_RANGES_MM = [2000, 5000, 10000] as const;

/** The colour of one sample as [red, green, blue]. */
export function depthColor(sample: number, minimum: number, maximum: number): [number, number, number] {
  if (sample === 0) return [0, 0, 0];
  const t = Math.min(1, Math.max(0, (sample - minimum) / (maximum - minimum)));
  const h = 4 * t; // 240° of hue, in sixths of the circle
  const channel = (n: number) => {
    const m = (n + h) % 6;
    const k = Math.min(1, Math.max(0, Math.min(m, 4 - m, 1)));
    return Math.round(255 * (1 - k));
  };
  return [channel(5), channel(3), channel(1)];
}

/** Every 16-bit sample's RGBA colour, packed in the platform's byte order for a Uint32 view of ImageData. */
function colorTable(minimum: number, maximum: number): Uint32Array {
  const table = new Uint32Array(65536);
  const bytes = new Uint8Array(table.buffer);
  for (let sample = 0; sample < 65536; sample++) {
    const [r, g, b] = depthColor(sample, minimum, maximum);
    bytes.set([r, g, b, 255], sample * 4);
  }
  return table;
}

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

let cached: { minimum: number; maximum: number; table: Uint32Array } | undefined;

/** The depth image as RGBA pixels, width × height × 4 bytes: in `into` when it is of that length. */
export function colorizeDepth(image: FrameImage, minimum: number, maximum: number, into?: ArrayBuffer): Uint8ClampedArray<ArrayBuffer> {
  if (!(maximum > minimum)) throw new Error("Maximum depth must exceed minimum depth");
  if (cached?.minimum !== minimum || cached.maximum !== maximum) cached = { minimum, maximum, table: colorTable(minimum, maximum) };
  const table = cached.table;
  const { width, height, step, bytes } = image;
  const pixels = into?.byteLength === width * height * 4 ? new Uint32Array(into) : new Uint32Array(width * height);
  if (littleEndian && bytes.byteOffset % 2 === 0 && step % 2 === 0) {
    // The usual case: samples read as 16-bit words in place, a row at a time.
    const words = new Uint16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 2);
    const stride = step / 2;
    for (let y = 0; y < height; y++) {
      const row = y * stride;
      const out = y * width;
      for (let x = 0; x < width; x++) pixels[out + x] = table[words[row + x]];
    }
  } else {
    const samples = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (let y = 0; y < height; y++) {
      const row = y * step;
      const out = y * width;
      for (let x = 0; x < width; x++) pixels[out + x] = table[samples.getUint16(row + x * 2, true)];
    }
  }
  return new Uint8ClampedArray(pixels.buffer);
}
