// What the backend computes from a depth frame: the KVZR colour render and
// the KVZP point cloud, here in the simplest correct form.
import { DepthRenderOptionsSchema } from "../api/schemas";
import { writeDepthRender, writePointCloud } from "./payloadWriters";
import { NO_DEPTH, type Intrinsics } from "./syntheticScene";

const measured = (value: number) => value !== NO_DEPTH && value !== 65535;

/** Colours a depth frame through the palette; throws "invalid render options" for options it cannot use. */
export function renderDepthPayload(depth: Uint16Array, options: unknown, palette: unknown): Uint8Array {
  const parsed = DepthRenderOptionsSchema.safeParse(options);
  const validPalette =
    Array.isArray(palette) &&
    palette.length === 1024 &&
    palette.every((value) => Number.isInteger(value) && value >= 0 && value <= 255);
  if (!parsed.success || !validPalette) throw new RangeError("invalid render options");
  let minimum = parsed.data.minimumDepthMm;
  let maximum = parsed.data.maximumDepthMm;
  if (parsed.data.autoRange) {
    minimum = 65535;
    maximum = 0;
    for (const value of depth)
      if (measured(value)) {
        minimum = Math.min(minimum, value);
        maximum = Math.max(maximum, value);
      }
  }
  const span = Math.max(1, maximum - minimum);
  const rgba = new Uint8Array(depth.length * 4);
  depth.forEach((value, index) => {
    if (!measured(value)) return;
    const entry = Math.max(0, Math.min(255, Math.round(((value - minimum) / span) * 255)));
    rgba.set(palette.slice(entry * 4, entry * 4 + 4), index * 4);
  });
  return writeDepthRender(rgba, minimum, maximum, parsed.data.autoRange);
}

/** Back-projects every decimation-th pixel; pixels without depth in range stay at the origin. */
export function pointCloudPayload(
  depth: Uint16Array,
  intrinsics: Intrinsics,
  frameSetId: bigint,
  decimation: number,
  minimumDepthMm: number,
  maximumDepthMm: number,
): Uint8Array {
  const { width, height, fx, fy, cx, cy } = intrinsics;
  const positions: number[] = [];
  let valid = 0;
  for (let y = 0; y < height; y += decimation)
    for (let x = 0; x < width; x += decimation) {
      const millimetres = depth[y * width + x];
      if (!measured(millimetres) || millimetres < minimumDepthMm || millimetres > maximumDepthMm) {
        positions.push(0, 0, 0);
        continue;
      }
      const z = millimetres / 1000;
      positions.push(((x - cx) * z) / fx, ((y - cy) * z) / fy, z);
      valid++;
    }
  return writePointCloud({ frameSetId, pointCount: positions.length / 3, validPointCount: valid, decimation }, positions);
}
