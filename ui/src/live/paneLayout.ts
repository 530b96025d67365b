// Where each pane sits, in fractions of the pane area.

export interface PaneRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type PaneLayout = Record<string, PaneRect>;

export const PANE_ORDER = ["pointCloud", "pseudoColor", "left", "right"] as const;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The default rectangles of the panes present, taken in the fixed pane order. */
export function defaultLayout(paneIds: readonly string[]): PaneLayout {
  const ordered = [...paneIds].sort((a, b) => rank(a) - rank(b));
  const count = ordered.length;
  const layout: PaneLayout = {};
  ordered.forEach((id, i) => {
    if (count === 1) layout[id] = { x: 0, y: 0, width: 1, height: 1 };
    else if (count === 2) layout[id] = { x: i / 2, y: 0, width: 0.5, height: 1 };
    else if (count === 3) layout[id] = i === 0 ? { x: 0, y: 0, width: 1, height: 0.5 } : { x: (i - 1) / 2, y: 0.5, width: 0.5, height: 0.5 };
    else layout[id] = { x: (i % 2) / 2, y: Math.floor(i / 2) / 2, width: 0.5, height: 0.5 };
  });
  return layout;
}

function rank(id: string): number {
  const index = (PANE_ORDER as readonly string[]).indexOf(id);
  return index < 0 ? PANE_ORDER.length : index;
}

/** The key under which a user layout of this set of panes is kept. */
export function layoutKey(paneIds: readonly string[]): string {
  return [...paneIds].sort().join(":");
}

/** The kept rectangles over the defaults, for the panes present. */
export function resolveLayout(paneIds: readonly string[], kept: PaneLayout | undefined): PaneLayout {
  const defaults = defaultLayout(paneIds);
  return Object.fromEntries(paneIds.map((id) => [id, kept?.[id] ?? defaults[id]]));
}

/** A move by (dx, dy) area fractions, kept inside the area. */
export function moveRect(start: PaneRect, dx: number, dy: number): PaneRect {
  return { ...start, x: clamp(start.x + dx, 0, 1 - start.width), y: clamp(start.y + dy, 0, 1 - start.height) };
}

/** The least pane size in area fractions: 220 × 160 px, or the whole area when it is smaller. */
export function minimumSize(areaWidthPx: number, areaHeightPx: number): { width: number; height: number } {
  return { width: Math.min(1, 220 / areaWidthPx), height: Math.min(1, 160 / areaHeightPx) };
}

/** A resize by (dx, dy) area fractions, never under the minimum nor past the area's right and bottom edges. */
export function resizeRect(start: PaneRect, dx: number, dy: number, minimum: { width: number; height: number }): PaneRect {
  const roomX = 1 - start.x;
  const roomY = 1 - start.y;
  return {
    ...start,
    width: clamp(start.width + dx, Math.min(minimum.width, roomX), roomX),
    height: clamp(start.height + dy, Math.min(minimum.height, roomY), roomY),
  };
}

export const KEY_STEP = 0.02;
export const KEY_MINIMUM = { width: 0.2, height: 0.2 };

/** The resize an arrow key asks for, or null for any other key. */
export function keyResize(start: PaneRect, key: string): PaneRect | null {
  const delta: Record<string, [number, number]> = {
    ArrowRight: [KEY_STEP, 0],
    ArrowLeft: [-KEY_STEP, 0],
    ArrowDown: [0, KEY_STEP],
    ArrowUp: [0, -KEY_STEP],
  };
  const step = delta[key];
  return step ? resizeRect(start, step[0], step[1], KEY_MINIMUM) : null;
}
