// Getting a cloud ready to draw: x negated into the scene's handedness, points
// with any non-finite coordinate dropped. The same function runs in the worker
// and, where the page cannot start one, in the page.

export type Vec3 = [number, number, number];

export interface Bounds {
  minimum: Vec3;
  maximum: Vec3;
}

export interface Prepared {
  /** The kept points, a view over the start of the given array. */
  positions: Float32Array;
  bounds?: Bounds;
}

/** Prepares in place: kept triples move to the front of the same array, in order. */
export function preparePositions(positions: Float32Array): Prepared {
  const minimum: Vec3 = [Infinity, Infinity, Infinity];
  const maximum: Vec3 = [-Infinity, -Infinity, -Infinity];
  let kept = 0;
  const whole = positions.length - (positions.length % 3);
  for (let i = 0; i < whole; i += 3) {
    const x = -positions[i];
    const y = positions[i + 1];
    const z = positions[i + 2];
    if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(z)) continue;
    positions[kept] = x;
    positions[kept + 1] = y;
    positions[kept + 2] = z;
    kept += 3;
    if (x < minimum[0]) minimum[0] = x;
    if (y < minimum[1]) minimum[1] = y;
    if (z < minimum[2]) minimum[2] = z;
    if (x > maximum[0]) maximum[0] = x;
    if (y > maximum[1]) maximum[1] = y;
    if (z > maximum[2]) maximum[2] = z;
  }
  const result = positions.subarray(0, kept);
  return kept > 0 ? { positions: result, bounds: { minimum, maximum } } : { positions: result };
}

/** What crosses to the worker and back: the whole buffer (transferred) and where the values sit in it. */
export interface PrepareMessage {
  id: number;
  buffer: ArrayBuffer;
  byteOffset: number;
  length: number;
}

export type PrepareReply = (PrepareMessage & { type: "prepared"; bounds?: Bounds }) | { type: "error"; id: number; error: string };
