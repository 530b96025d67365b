// Camera fitting, the growing position buffer and the measured rate: the
// view's arithmetic, apart from three.js so it can be checked alone.
import type { Bounds, Vec3 } from "./prepare";

export const FIT_POINTS = 200;
export const START_POSITION: Vec3 = [0, -1.2, -1.5];
export const START_TARGET: Vec3 = [0, 0, 1.5];

export interface CameraFit {
  target: Vec3;
  position: Vec3;
  near: number;
  far: number;
}

/** The box of the finite points among the values, or null when there is none. */
export function finiteBounds(values: ArrayLike<number>, count = values.length): Bounds | null {
  const minimum: Vec3 = [Infinity, Infinity, Infinity];
  const maximum: Vec3 = [-Infinity, -Infinity, -Infinity];
  let any = false;
  for (let i = 0; i + 2 < count; i += 3) {
    const point = [values[i], values[i + 1], values[i + 2]];
    if (!point.every(Number.isFinite)) continue;
    any = true;
    for (let c = 0; c < 3; c++) {
      minimum[c] = Math.min(minimum[c], point[c]);
      maximum[c] = Math.max(maximum[c], point[c]);
    }
  }
  return any ? { minimum, maximum } : null;
}

/** Where the camera goes to show a box whole, for a vertical field of view in degrees. */
export function fitCamera(bounds: Bounds, fovDegrees: number): CameraFit {
  const centre = [0, 1, 2].map((c) => (bounds.minimum[c] + bounds.maximum[c]) / 2) as Vec3;
  const corner = Math.hypot(...[0, 1, 2].map((c) => bounds.maximum[c] - centre[c]));
  const radius = Math.max(0.05, corner);
  const distance = Math.max(0.15, (radius / Math.sin((fovDegrees * Math.PI) / 360)) * 1.25);
  const direction = [0, -0.55, -1];
  const length = Math.hypot(...direction);
  const position = centre.map((value, c) => value + (distance * direction[c]) / length) as Vec3;
  return { target: centre, position, near: Math.max(0.001, distance / 1000), far: Math.max(100, distance + 4 * radius) };
}

/** The position buffer's capacity in values: kept while it holds the points, else grown by doubling. */
export function bufferCapacity(current: number, values: number): number {
  if (current >= values && current > 0) return current;
  return Math.max(3, values, 2 * current);
}

/** Frames per second between two ticks, with one decimal. */
export function measuredRate(frames: number, previousFrames: number, elapsedMs: number): string {
  if (elapsedMs <= 0) return "0.0";
  return (((frames - previousFrames) * 1000) / elapsedMs).toFixed(1);
}
