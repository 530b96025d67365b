// Checks on decoded messages. Everything here came from the file, so each
// value is checked for its kind before it is trusted.
import type { StreamNumber } from "./schemas";
import type { FrameImage } from "./recording";

export const MAX_IMAGE_BYTES = 64 * 1024 * 1024;

export interface FrameSetMeta {
  id: string;
  deviceTimestampUs: string;
  members: { stream: StreamNumber; sequence: string; channel: string }[];
  selectedStreams: StreamNumber[];
}

const isStream = (value: unknown): value is StreamNumber => value === 1 || value === 2 || value === 3;
const isUint64 = (value: unknown): value is bigint => typeof value === "bigint" && value >= 0n;
const invalid = (): never => {
  throw new Error("Invalid FrameSet metadata");
};

export function validateFrameSet(message: Record<string, unknown>): FrameSetMeta {
  const { frameSetId, deviceTimestampUs, members, selectedStreams, complete } = message;
  if (!isUint64(frameSetId) || !isUint64(deviceTimestampUs) || complete !== true) invalid();
  if (!Array.isArray(members) || members.length < 1 || members.length > 3) invalid();
  if (!Array.isArray(selectedStreams) || selectedStreams.length < 1 || selectedStreams.length > 3) invalid();
  if (!(selectedStreams as unknown[]).every(isStream)) invalid();
  const checked = (members as Record<string, unknown>[]).map((member) => {
    if (!isStream(member.stream) || !isUint64(member.sequence) || typeof member.channel !== "string") invalid();
    return { stream: member.stream as StreamNumber, sequence: String(member.sequence), channel: member.channel as string };
  });
  return {
    id: String(frameSetId),
    deviceTimestampUs: String(deviceTimestampUs),
    members: checked,
    selectedStreams: selectedStreams as StreamNumber[],
  };
}

/**
 * A copy of the image's bytes, so it can be transferred without taking the chunk with it: into the
 * buffer `reuse` gives for its length, else a fresh one.
 */
export function validateImage(
  stream: StreamNumber,
  message: Record<string, unknown>,
  reuse?: (byteLength: number) => ArrayBuffer | undefined,
): FrameImage {
  const data = message.data instanceof Uint8Array ? message.data : new Uint8Array();
  if (stream === 1) {
    const { width, height, step, encoding } = message as { width: unknown; height: unknown; step: unknown; encoding: unknown };
    const dimension = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 8192;
    if (encoding !== "16UC1") throw new Error("Unsupported depth encoding");
    if (
      !dimension(width) ||
      !dimension(height) ||
      typeof step !== "number" ||
      step < 2 * width ||
      step > 2 * width + 65_536 ||
      data.byteLength !== step * height ||
      data.byteLength > MAX_IMAGE_BYTES
    ) {
      throw new Error("Invalid depth dimensions or payload length");
    }
    const into = reuse?.(data.byteLength);
    const bytes = into ? new Uint8Array(into) : data.slice();
    if (into) bytes.set(data);
    return { stream, width, height, step, bytes };
  }
  if (message.format !== "jpeg" && message.format !== "jpg") throw new Error("Unsupported compressed image format");
  if (data.byteLength < 4 || data[0] !== 0xff || data[1] !== 0xd8 || data.byteLength > MAX_IMAGE_BYTES) {
    throw new Error("Invalid JPEG payload");
  }
  return { stream, width: 0, height: 0, step: 0, bytes: data.slice() };
}
