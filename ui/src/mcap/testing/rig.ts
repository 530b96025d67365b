// Runs the product's recording rig (tools/recording_rig) to write a recording
// the way the application does. The rig is built with the C++ tree before
// the UI tests run; a missing rig fails the test rather than skipping it.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const RIG_PATH =
  process.env.LQ_RECORDING_RIG ??
  fileURLToPath(new URL("../../../../build/default/tools/recording_rig/lq-recording-rig", import.meta.url));

export interface RigManifest {
  recording: string;
  depth: [number, number];
  ir: [number, number];
  frames: {
    id: string;
    deviceTimestampUs: string;
    depthSha256: string;
    leftSha256: string;
    rightSha256: string;
  }[];
}

export function writeRigRecording(path: string, args: string[] = []): RigManifest {
  if (!existsSync(RIG_PATH)) throw new Error(`the recording rig is missing at ${RIG_PATH}; build the C++ tree first`);
  execFileSync(RIG_PATH, ["--out", path, ...args], { stdio: ["ignore", "ignore", "inherit"] });
  return JSON.parse(readFileSync(`${path}.json`, "utf8")) as RigManifest;
}

/** The rig's depth picture: the same ramp with holes as tools/recording_rig/synthetic_frames.cpp. */
export function rigDepthSample(x: number, y: number, frame: number, width: number): number {
  if ((Math.floor(x / 8) + Math.floor(y / 8) + frame) % 13 === 0 && x % 8 === 0) return 0;
  const column = (x + 4 * frame) % width;
  return 200 + Math.floor((column * 9800) / Math.max(width - 1, 1));
}
