// Runs inside the built page (in Chromium) and drives the call layer against
// the injected mock bridge: a live session, a JPEG pane through the frame
// scheme's host form, a depth render and a point cloud, each shown on the page.
import { desktopApi } from "../../src/api/desktopApi";
import { DesktopBoundaryError } from "../../src/api/boundary";
import { isDesktopRuntime } from "../../src/api/bridge";
import { streamFrameUrl } from "../../src/api/frameUrls";
import { greyPalette } from "../../src/mock/syntheticScene";

const RENDER = {
  autoRange: true,
  minimumDepthMm: 0,
  maximumDepthMm: 0,
  spatialFilter: false,
  spatialFilterDeltaMm: 0,
  holeFilling: false,
  holeFillingRadius: 0,
  holeFillingDeltaMm: 0,
};

function turboish(): number[] {
  const palette: number[] = [];
  for (let i = 0; i < 256; i++) palette.push(Math.min(255, i * 2), Math.max(0, 255 - Math.abs(128 - i) * 2), Math.max(0, 255 - i * 2), 255);
  return palette;
}

async function loadImage(url: string): Promise<HTMLImageElement> {
  const image = new Image();
  image.src = url;
  await image.decode();
  return image;
}

export async function probe() {
  const runtime = isDesktopRuntime();
  const bootstrap = await desktopApi.getPelvaronBootstrap();
  const device = bootstrap.devices[0];
  const sessionId = await desktopApi.startLiveSession({
    serial: device.serial,
    primaryStreamId: 1,
    primaryProfileIndex: 0,
    leftProfileIndex: 1,
    rightProfileIndex: 2,
  });
  await new Promise((resolve) => setTimeout(resolve, 80));
  const frameSet = await desktopApi.pollLiveFrameSet(sessionId);
  const frames = (await desktopApi.pollLiveStreamFrames(sessionId, [1, 2, 3], [1, 2, 3]))!.frames;
  const [depth, left, right] = frames;

  const strip = document.createElement("section");
  strip.id = "probe";
  strip.style.cssText = "display:flex;gap:8px;padding:8px;background:#222";
  document.body.append(strip);
  const panes: HTMLImageElement[] = [];
  for (const frame of [left, right]) {
    const image = await loadImage(streamFrameUrl(sessionId, frame.streamId, frame.token)!);
    image.width = 400;
    strip.append(image);
    panes.push(image);
  }
  const render = await desktopApi.getLiveDepthRgba(sessionId, 1, depth.token, RENDER, turboish());
  const canvas = document.createElement("canvas");
  canvas.width = depth.width;
  canvas.height = depth.height;
  canvas.style.width = "400px";
  canvas.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(render.rgba), depth.width, depth.height), 0, 0);
  strip.append(canvas);

  const cloud = await desktopApi.getLivePointCloud({
    sessionId,
    frameSetId: frameSet!.frameSetId,
    decimation: 8,
    minimumDepthMm: 200,
    maximumDepthMm: 5000,
  });
  let schemaError = "";
  try {
    await desktopApi.sampleLiveFrameSetDepth(sessionId, frameSet!.frameSetId, 10_000, 0);
  } catch (error) {
    schemaError = error instanceof DesktopBoundaryError ? error.detail.code : String(error);
  }
  return {
    runtime,
    serial: device.serial,
    sessionId,
    memberStreams: frameSet!.members.map((member) => member.streamId),
    paneSizes: panes.map((image) => [image.naturalWidth, image.naturalHeight]),
    render: { bytes: render.rgba.byteLength, min: render.minimumDepthMm, max: render.maximumDepthMm, auto: render.autoRange },
    cloud: { points: cloud.pointCount, valid: cloud.validPointCount, frameSetId: cloud.frameSetId },
    outOfRange: schemaError,
    greyPaletteLength: greyPalette().length,
  };
}
