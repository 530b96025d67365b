// The preview's pictures as the product's window decodes them (no
// ImageDecoder: image elements on the page, bitmaps from a Blob where they
// fail), in Chromium with ImageDecoder taken away from the page.
import { bundleForPage, openRig, type BrowserRig } from "./chromium";

let rig: BrowserRig;

beforeAll(async () => {
  rig = await openRig();
  await rig.page.goto(`${rig.server.pageOrigin}/mcap.html`);
  await rig.page.evaluate(
    await bundleForPage(`
      import { decodeEarly, pagePicture } from "./src/mcap/pagePicture";
      import { drawFrame } from "./src/mcap/drawFrame";
      import { jpegBitmap } from "./src/mcap/jpegBitmap";
      delete (globalThis as { ImageDecoder?: unknown }).ImageDecoder;
      const reason = (promise: Promise<unknown>) => promise.then(() => "decoded", (error: Error) => error.message);
      const pixel = (source: CanvasImageSource, width: number, height: number) => {
        const canvas = Object.assign(document.createElement("canvas"), { width, height });
        const context = canvas.getContext("2d")!;
        context.drawImage(source, 0, 0);
        return [...context.getImageData(width >> 1, height >> 1, 1, 1).data];
      };
      async function jpeg(width: number, height: number): Promise<number[]> {
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext("2d")!;
        context.fillStyle = "rgb(40, 160, 90)";
        context.fillRect(0, 0, width, height);
        return [...new Uint8Array(await (await canvas.convertToBlob({ type: "image/jpeg", quality: 1 })).arrayBuffer())];
      }
      /** The picture as the page makes it, beside a bitmap made from a Blob as the page made it before. */
      async function picture(bytes: number[]) {
        const data = new Uint8Array(bytes);
        const made = await pagePicture(data).then((p) => ({ kind: p.source.constructor.name, size: [p.width, p.height], pixel: pixel(p.source, p.width, p.height) }), (error: Error) => error.message);
        const before = await jpegBitmap(data).then((b) => ({ size: [b.width, b.height], pixel: pixel(b, b.width, b.height) }), (error: Error) => error.message);
        return { made, before };
      }
      /** A frame set drawn as the player draws it: read ahead (its pictures decoded early) or not. */
      async function draw(jpegs: number[][], early: boolean) {
        const frame = {
          id: "7",
          deviceTimestampUs: "0",
          images: [
            { stream: 1, width: 2, height: 1, step: 4, bytes: new Uint8Array([0, 2, 0, 4]) },
            ...jpegs.map((bytes, i) => ({ stream: (i + 2) as 2 | 3, width: 0, height: 0, step: 0, bytes: new Uint8Array(bytes) })),
          ],
        };
        if (early) decodeEarly(frame);
        const canvases = { 1: document.createElement("canvas"), 2: document.createElement("canvas"), 3: document.createElement("canvas") };
        const outcome = await reason(drawFrame(frame, canvases, 5000, () => true));
        return { outcome, sizes: [2, 3].map((s) => [canvases[s].width, canvases[s].height, canvases[s].dataset.frameSet ?? ""]) };
      }
      Object.assign(window, { previewPictures: { jpeg, picture, draw } });
    `),
  );
});

afterAll(async () => {
  await rig?.close();
});

type Pictures = {
  jpeg(width: number, height: number): Promise<number[]>;
  picture(bytes: number[]): Promise<{ made: unknown; before: unknown }>;
  draw(jpegs: number[][], early: boolean): Promise<{ outcome: string; sizes: unknown[] }>;
};
const call = <K extends keyof Pictures>(name: K, ...args: Parameters<Pictures[K]>) =>
  rig.page.evaluate(([name, args]) => ((window as unknown as { previewPictures: Record<string, (...a: unknown[]) => unknown> }).previewPictures[name as string](...(args as unknown[]))), [name, args] as const) as ReturnType<Pictures[K]>;

describe("the preview's pictures in an engine without ImageDecoder", () => {
  it.each([
    ["a JPEG decodes on an image element to the pixels a bitmap gave", "good"],
    ["a broken JPEG gives the reason decoding it to a bitmap gives", "broken"],
  ] as const)("%s", async (_, kind) => {
    const good = await call("jpeg", 64, 40);
    const bytes = kind === "good" ? good : [...good.slice(0, 200), ...new Array(400).fill(7)];
    const { made, before } = await call("picture", bytes);
    if (kind === "good") {
      expect(made).toMatchObject({ kind: "HTMLImageElement", size: [64, 40] });
      const { pixel } = made as { pixel: number[] };
      const expected = (before as { pixel: number[] }).pixel;
      pixel.forEach((value, i) => expect(Math.abs(value - expected[i])).toBeLessThanOrEqual(2));
    } else {
      expect(typeof before).toBe("string");
      expect(made).toBe(before);
    }
  });

  it.each([
    ["drawn when its turn comes", false],
    ["read ahead, its pictures decoded early", true],
  ] as const)("draws a frame set %s, and refuses one with a broken picture as before", async (_, early) => {
    const good = await call("jpeg", 48, 30);
    expect(await call("draw", [good, good], early)).toEqual({ outcome: "decoded", sizes: [[48, 30, "7"], [48, 30, "7"]] });
    const broken = [...good.slice(0, 200), ...new Array(400).fill(7)];
    const { before } = await call("picture", broken);
    expect(await call("draw", [good, broken], early)).toEqual({ outcome: before, sizes: [[300, 150, ""], [300, 150, ""]] });
    expect(rig.problems).toEqual([]);
  });
});
