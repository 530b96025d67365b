// A decoded JPEG redrawn once on a canvas of this thread's own and handed on
// as that canvas's picture. In the product's window drawing a bitmap made from
// a Blob costs the page's thread some 10 ms for each 1280×800 picture, the
// canvas's picture next to nothing: that cost is paid off the page instead.
// Where the engine decodes with ImageDecoder (no Blob), its bitmaps draw at
// once and this step only costs (in Chromium it more than doubled the worker's
// time per frame set), so it is skipped there; and where the thread has no
// such canvas, or it fails, the bitmap goes as it is.

let settling: OffscreenCanvasRenderingContext2D | null | undefined;

export function settled(bitmap: ImageBitmap): ImageBitmap {
  try {
    if (settling === undefined) {
      const fromBlob = typeof ImageDecoder !== "function";
      settling = fromBlob && typeof OffscreenCanvas === "function" ? new OffscreenCanvas(1, 1).getContext("2d") : null;
    }
    if (!settling) return bitmap;
    const canvas = settling.canvas;
    if (canvas.width !== bitmap.width) canvas.width = bitmap.width;
    if (canvas.height !== bitmap.height) canvas.height = bitmap.height;
    settling.drawImage(bitmap, 0, 0);
    const picture = canvas.transferToImageBitmap();
    bitmap.close();
    return picture;
  } catch {
    settling = null;
    return bitmap;
  }
}
