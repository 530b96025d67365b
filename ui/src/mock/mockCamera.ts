// The simulated R7X2 as the mock backend sees it: its inventory record, its
// stream profiles, and the frames of a running session derived from a clock.
import type { DeviceRecord, StreamProfileRecord } from "../api/schemas";
import { encodeGreyJpeg } from "./greyJpeg";
import { depthFrame, infraredFrame, SCENE_PERIOD_FRAMES, type Intrinsics } from "./syntheticScene";

export const FRAME_WIDTH = 640;
export const FRAME_HEIGHT = 400;
export const FRAME_RATE = 30;
export const DEPTH_INTRINSICS: Intrinsics = { width: FRAME_WIDTH, height: FRAME_HEIGHT, fx: 420, fy: 420, cx: 320, cy: 200 };

export const STREAM_DEPTH = 1;
export const STREAM_LEFT_IR = 2;
export const STREAM_RIGHT_IR = 3;
export const STREAM_PSEUDO_COLOR = 4;

export function deviceRecord(serial: string, bus: number): DeviceRecord {
  return {
    id: `usb:${bus}-1:${serial}`,
    serial,
    model: "Lumiquart R7X2",
    usbIdentity: "7c3e:4301",
    firmware: "1.4.2",
    state: "available",
    backend: "uvc",
    controlTransport: "uvcVendor",
    depthFilterControlAvailable: true,
  };
}

const yes = { supported: true, reason: null };
const noCloud = { supported: false, reason: "point cloud requires a Depth16 primary profile" };

export function streamProfiles(serial: string): StreamProfileRecord[] {
  const common = { deviceSerial: serial, width: FRAME_WIDTH, height: FRAME_HEIGHT, fps: FRAME_RATE };
  const mjpeg = (profileIndex: number, streamId: number, stream: string, formatId: number, format: string) => ({
    ...common,
    profileIndex,
    streamId,
    stream,
    formatId,
    format,
    strideBytes: 0,
    compressed: true,
    nativeFormat: "MJPG",
    nativeDescription: "Motion-JPEG",
    previewSupport: yes,
    pointCloudSupport: noCloud,
    recordSupport: yes,
    intrinsics: null,
  });
  return [
    {
      ...common,
      profileIndex: 0,
      streamId: STREAM_DEPTH,
      stream: "DEPTH",
      formatId: 1,
      format: "DEPTH16_LE",
      strideBytes: FRAME_WIDTH * 2,
      compressed: false,
      nativeFormat: "Y16",
      nativeDescription: "16-bit Greyscale",
      previewSupport: yes,
      pointCloudSupport: yes,
      recordSupport: yes,
      intrinsics: { ...DEPTH_INTRINSICS },
    },
    mjpeg(1, STREAM_LEFT_IR, "LEFT_IR", 2, "MJPEG_GRAY8"),
    mjpeg(2, STREAM_RIGHT_IR, "RIGHT_IR", 2, "MJPEG_GRAY8"),
    mjpeg(3, STREAM_PSEUDO_COLOR, "PSEUDO_COLOR", 6, "MJPEG_RGB"),
  ];
}

/**
 * Frames are a pure function of the scene's phase, the sequence number within
 * the scene's period. Encoded pictures are small and cost far more to make
 * than to keep, so every one of a period is kept, shared by all sources of the
 * process (both eyes' pictures with the same shift are the same picture);
 * depth frames are large, so only the few the page may still ask for are kept.
 */
const encodedPictures = new Map<string, Uint8Array>();

export class FrameSource {
  private readonly cache = new Map<string, Uint8Array | Uint16Array>();

  depth(sequence: number): Uint16Array {
    const phase = sequence % SCENE_PERIOD_FRAMES;
    return this.cached(`d${phase}`, () => depthFrame(FRAME_WIDTH, FRAME_HEIGHT, phase)) as Uint16Array;
  }

  jpeg(streamId: number, sequence: number): Uint8Array {
    const shift = streamId === STREAM_RIGHT_IR ? -24 : 0;
    const phase = sequence % SCENE_PERIOD_FRAMES;
    const key = `${shift}:${phase}`;
    let picture = encodedPictures.get(key);
    if (!picture) {
      picture = encodeGreyJpeg(infraredFrame(FRAME_WIDTH, FRAME_HEIGHT, phase, shift), FRAME_WIDTH, FRAME_HEIGHT);
      encodedPictures.set(key, picture);
    }
    return picture;
  }

  private cached(key: string, make: () => Uint8Array | Uint16Array) {
    let value = this.cache.get(key);
    if (!value) {
      value = make();
      this.cache.set(key, value);
      if (this.cache.size > 24) this.cache.delete(this.cache.keys().next().value as string);
    }
    return value;
  }
}
