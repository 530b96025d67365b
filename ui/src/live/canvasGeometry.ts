// Mapping between the canvas's box on screen and the picture's pixels.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PixelRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const MIN_REGION_PX = 8;
export const MENU_MARGIN_PX = 4;
export const MENU_SIZE = { width: 148, height: 34 };

/** The picture fitted inside the box, aspect kept, centred. */
export function fittedBox(box: Box, pictureWidth: number, pictureHeight: number): Box {
  const scale = Math.min(box.width / pictureWidth, box.height / pictureHeight);
  const width = pictureWidth * scale;
  const height = pictureHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

/** The picture pixel under a pointer, or null in the letterbox. */
export function pixelAt(pointerX: number, pointerY: number, box: Box, pictureWidth: number, pictureHeight: number): { x: number; y: number } | null {
  const fitted = fittedBox(box, pictureWidth, pictureHeight);
  if (fitted.width <= 0 || fitted.height <= 0) return null;
  const x = Math.floor(((pointerX - fitted.left) / fitted.width) * pictureWidth);
  const y = Math.floor(((pointerY - fitted.top) / fitted.height) * pictureHeight);
  if (x < 0 || y < 0 || x >= pictureWidth || y >= pictureHeight) return null;
  return { x, y };
}

/** The picture pixel under a pointer, held inside the picture (a drag may leave it). */
export function clampedPixelAt(pointerX: number, pointerY: number, box: Box, pictureWidth: number, pictureHeight: number): { x: number; y: number } {
  const fitted = fittedBox(box, pictureWidth, pictureHeight);
  const x = Math.floor(((pointerX - fitted.left) / fitted.width) * pictureWidth);
  const y = Math.floor(((pointerY - fitted.top) / fitted.height) * pictureHeight);
  return { x: Math.min(pictureWidth, Math.max(0, x)), y: Math.min(pictureHeight, Math.max(0, y)) };
}

/** The rectangle from a press point to the current point, top-left first, positive size. */
export function regionBetween(a: { x: number; y: number }, b: { x: number; y: number }): PixelRegion {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

/** A region worth selecting: at least 8 pixels each way. */
export function keepsRegion(region: PixelRegion): boolean {
  return region.width >= MIN_REGION_PX && region.height >= MIN_REGION_PX;
}

/** The region in the canvas box's own coordinates, for drawing it over the picture. */
export function regionOnScreen(region: PixelRegion, box: Box, pictureWidth: number, pictureHeight: number): Box {
  const fitted = fittedBox({ ...box, left: 0, top: 0 }, pictureWidth, pictureHeight);
  const sx = fitted.width / pictureWidth;
  const sy = fitted.height / pictureHeight;
  return { left: fitted.left + region.x * sx, top: fitted.top + region.y * sy, width: region.width * sx, height: region.height * sy };
}

/** Where the context menu opens: at the pointer, kept 4 px inside the pane with room for the menu. */
export function menuPosition(pointerX: number, pointerY: number, pane: Box): { left: number; top: number } {
  const x = pointerX - pane.left;
  const y = pointerY - pane.top;
  const maxLeft = pane.width - MENU_MARGIN_PX - MENU_SIZE.width;
  const maxTop = pane.height - MENU_MARGIN_PX - MENU_SIZE.height;
  return {
    left: Math.max(MENU_MARGIN_PX, Math.min(x, maxLeft)),
    top: Math.max(MENU_MARGIN_PX, Math.min(y, maxTop)),
  };
}
