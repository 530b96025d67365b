// Runs inside Chromium: the page-side costs of large live payloads, each
// beside a baseline measured in the same run.
import { BufferGeometry, PerspectiveCamera, Points, PointsMaterial, Scene, WebGLRenderer } from "three";
import { decodeDepthRender, decodePointCloud } from "../../ui/src/api/payloads";
import { drawRgbaCopy, drawRgbaView } from "../../ui/src/live/canvasSink";
import { writeDepthRender, writePointCloud } from "../../ui/src/mock/payloadWriters";
import { loadPositions } from "../../ui/src/pointcloud/geometry";
import { preparePositions } from "../../ui/src/pointcloud/prepare";
import { PointCloudPreparer } from "../../ui/src/pointcloud/preparer";

const WIDTH = 1280;
const HEIGHT = 800;

interface Figure {
  name: string;
  median: number;
  p95: number;
  runs: number;
}

async function measure(name: string, runs: number, body: (i: number) => void | Promise<void>): Promise<Figure> {
  for (let i = 0; i < 5; i++) await body(i);
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await body(i);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { name, median: times[Math.floor(runs / 2)], p95: times[Math.floor(runs * 0.95)], runs };
}

/** Waits for the canvas's pixels to be real, so a draw's cost is not deferred past the timer. */
function flush(canvas: HTMLCanvasElement): void {
  canvas.getContext("2d")!.getImageData(0, 0, 1, 1);
}

export async function depthBench(): Promise<Figure[]> {
  const rgba = new Uint8Array(WIDTH * HEIGHT * 4);
  for (let i = 0; i < rgba.length; i++) rgba[i] = (i * 7) & 255;
  const payload = writeDepthRender(rgba, 200, 5000, false);
  const canvas = document.createElement("canvas");
  document.body.append(canvas);
  const ready = new ImageData(new Uint8ClampedArray(rgba), WIDTH, HEIGHT);
  const target = new Uint8Array(rgba.length);
  const runs = 300;
  return [
    await measure("decode + draw (ImageData over the reply's bytes)", runs, () => {
      const render = decodeDepthRender(payload);
      drawRgbaView(canvas, render.rgba, WIDTH, HEIGHT);
      flush(canvas);
    }),
    await measure("decode + draw (copy into one reused ImageData)", runs, () => {
      const render = decodeDepthRender(payload);
      drawRgbaCopy(canvas, render.rgba, WIDTH, HEIGHT);
      flush(canvas);
    }),
    await measure("baseline: putImageData of a ready ImageData", runs, () => {
      canvas.getContext("2d")!.putImageData(ready, 0, 0);
      flush(canvas);
    }),
    await measure("baseline: 4 MB typed-array copy", runs, () => target.set(rgba)),
  ];
}

export async function cloudBench(workerUrl: string): Promise<Figure[]> {
  const values = new Float32Array(WIDTH * HEIGHT * 3);
  for (let i = 0; i < WIDTH * HEIGHT; i++) {
    const hole = i % 11 === 0;
    values.set(hole ? [NaN, NaN, NaN] : [((i % WIDTH) - 640) / 1000, (Math.floor(i / WIDTH) - 400) / 1000, 1.2 + (i % 97) / 1000], i * 3);
  }
  const payload = writePointCloud({ frameSetId: 1n, pointCount: WIDTH * HEIGHT, validPointCount: WIDTH * HEIGHT, decimation: 1 }, values);
  const copies = Array.from({ length: 8 }, () => payload.slice());
  const preparer = new PointCloudPreparer(() => new Worker(workerUrl) as never);
  const canvas = document.createElement("canvas");
  canvas.width = 640;
  canvas.height = 400;
  document.body.append(canvas);
  const renderer = new WebGLRenderer({ canvas, antialias: true });
  const geometry = new BufferGeometry();
  const scene = new Scene();
  scene.add(new Points(geometry, new PointsMaterial({ size: 0.002 })));
  const camera = new PerspectiveCamera(55, 1.6, 0.01, 100);
  const gl = renderer.getContext();
  const runs = 40;
  const prepared = preparePositions(decodePointCloud(payload.slice()).positions);
  // Arrays made ahead, so allocation and collection stay out of the timings.
  const target = new Float32Array(values.length);
  const pool = Array.from({ length: 4 }, () => new Float32Array(values));
  const pixel = new Uint8Array(4);
  const figures = [
    await measure("decode (KVZP 12,288,032 bytes)", runs, (i) => void decodePointCloud(copies[i % copies.length])),
    await measure("baseline: Float32Array copy of the same bytes", runs, () => target.set(values)),
    await measure("prepare in the page", runs, (i) => void preparePositions(pool[i % pool.length])),
    await measure("prepare through the worker (both transfers)", runs, async (i) => {
      const prepared = await preparer.prepare(pool[i % pool.length]);
      pool[i % pool.length] = new Float32Array(prepared.positions.buffer);
    }),
    await measure("geometry upload and draw", runs, () => {
      loadPositions(geometry, prepared);
      renderer.render(scene, camera);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    }),
    await measure("decode + prepare in the page + upload and draw", runs, (i) => {
      const cloud = decodePointCloud(copies[i % copies.length]);
      loadPositions(geometry, preparePositions(cloud.positions));
      renderer.render(scene, camera);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    }),
  ];
  preparer.dispose();
  renderer.dispose();
  return figures;
}
