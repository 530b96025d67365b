// Times of the preview, kept exact: device timestamps are 64-bit decimal
// texts, so differences are taken as BigInt before they become numbers.
import type { FrameEntry } from "./recording";

/** Microseconds between two decimal timestamps, cut to whole milliseconds. */
export function elapsedMs(fromUs: string, toUs: string): number {
  return Number((BigInt(toUs) - BigInt(fromUs)) / 1000n);
}

/** Seconds with two decimals. */
export const seconds = (ms: number) => (ms / 1000).toFixed(2);

export function recordingDurationMs(frames: FrameEntry[]): number {
  return frames.length === 0 ? 0 : elapsedMs(frames[0].deviceTimestampUs, frames[frames.length - 1].deviceTimestampUs);
}

export interface PlaybackAnchor {
  pageTimeMs: number;
  deviceTimestampUs: string;
}

/** How long to wait before showing `next`, so playback keeps the recorded pace at `speed`; at least 1 ms. */
export function playbackWaitMs(anchor: PlaybackAnchor, next: FrameEntry, speed: number, nowMs: number): number {
  const deviceUs = Number(BigInt(next.deviceTimestampUs) - BigInt(anchor.deviceTimestampUs));
  return Math.max(1, deviceUs / 1000 / speed - (nowMs - anchor.pageTimeMs));
}
