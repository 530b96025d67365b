// The colour maps the backend renders depth with: 256 RGBA entries each, built
// once. Entry 0 is the map's last stop, so near depths take the warm end.
import type { ColorMap } from "../preferences/record";

type Stop = readonly [number, number, number];

const STOPS: Record<ColorMap, readonly Stop[]> = {
  turbo: [[48, 18, 59], [50, 91, 197], [35, 171, 216], [51, 219, 137], [245, 232, 56], [239, 101, 35], [122, 4, 3]],
  viridis: [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]],
  magma: [[0, 0, 4], [59, 15, 112], [140, 41, 129], [221, 73, 104], [253, 159, 109], [252, 253, 191]],
};

function build(stops: readonly Stop[]): Uint8Array {
  const out = new Uint8Array(256 * 4);
  const k = stops.length;
  for (let n = 0; n < 256; n++) {
    const s = (1 - n / 255) * (k - 1);
    const j = Math.min(k - 2, Math.floor(s));
    const f = s - j;
    for (let c = 0; c < 3; c++) out[n * 4 + c] = Math.round(stops[j][c] + (stops[j + 1][c] - stops[j][c]) * f);
    out[n * 4 + 3] = 255;
  }
  return out;
}

const BUILT: Record<ColorMap, Uint8Array> = {
  turbo: build(STOPS.turbo),
  viridis: build(STOPS.viridis),
  magma: build(STOPS.magma),
};

/** The 1,024 palette bytes of a map, as a fresh copy the caller may hand away. */
export function palette(map: ColorMap): Uint8Array {
  return BUILT[map].slice();
}
