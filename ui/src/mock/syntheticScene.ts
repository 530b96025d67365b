// The simulated camera's scene: a slightly tilted wall about 1.2 m away with a
// ball that moves from frame to frame and a band of missing depth. Infrared
// eyes see a textured version of the same scene, shifted by the disparity.

export interface Intrinsics {
  width: number;
  height: number;
  fx: number;
  fy: number;
  cx: number;
  cy: number;
}

export const NO_DEPTH = 0;

/** The ball's path repeats after this many frames, and with it every frame of the scene. */
export const SCENE_PERIOD_FRAMES = 240;

function ballCentre(width: number, height: number, sequence: number): [number, number, number] {
  const phase = (sequence % SCENE_PERIOD_FRAMES) / SCENE_PERIOD_FRAMES;
  const cx = width * (0.25 + 0.5 * phase);
  const cy = height * (0.5 + 0.15 * Math.sin(phase * 2 * Math.PI));
  return [cx, cy, Math.min(width, height) * 0.18];
}

export function depthFrame(width: number, height: number, sequence: number): Uint16Array {
  const depth = new Uint16Array(width * height);
  const [bx, by, radius] = ballCentre(width, height, sequence);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const index = y * width + x;
      if (x < width * 0.03) {
        depth[index] = NO_DEPTH;
        continue;
      }
      const wall = 1200 + (x - width / 2) * 0.4 + (y - height / 2) * 0.2;
      const dx = x - bx;
      const dy = y - by;
      const inside = radius * radius - dx * dx - dy * dy;
      depth[index] = inside > 0 ? Math.round(900 - Math.sqrt(inside) * 1.5) : Math.round(wall);
    }
  return depth;
}

export function infraredFrame(width: number, height: number, sequence: number, eyeShift: number): Uint8Array {
  const pixels = new Uint8Array(width * height);
  const [bx, by, radius] = ballCentre(width, height, sequence);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const sx = x + eyeShift;
      const texture = ((sx >> 4) + (y >> 4)) & 1 ? 150 : 90;
      const dx = sx - bx;
      const dy = y - by;
      pixels[y * width + x] = dx * dx + dy * dy < radius * radius ? 220 : texture;
    }
  return pixels;
}

/** The default palette the simulated renderer uses when the page sends none it can read. */
export function greyPalette(): number[] {
  const palette: number[] = [];
  for (let i = 0; i < 256; i++) palette.push(i, i, i, 255);
  return palette;
}
