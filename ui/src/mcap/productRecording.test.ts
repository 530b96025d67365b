// @vitest-environment node
// Recordings written by the product's own recorder, read back by the preview's reader.
import { createHash } from "node:crypto";
import { mkdtempSync, openAsBlob, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { RecordingReader } from "./RecordingReader";
import type { ReadCounter } from "./source";
import { rigDepthSample, writeRigRecording } from "./testing/rig";

const sha256 = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");
let dir: string;

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "lq-preview-"));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("a recording made by the product", () => {
  it.each([
    ["without a calibration", "plain", ["--count", "12", "--depth", "64x40", "--ir", "80x50"]],
    ["with a calibration", "calibrated", ["--count", "6", "--depth", "64x48", "--ir", "64x40", "--calibration"]],
  ])("opens %s with its frame sets in order and decodes every frame exactly", async (_, name, args) => {
    const path = join(dir, `${name}.mcap`);
    const manifest = writeRigRecording(path, args);
    const reader = new RecordingReader();
    const frames = await reader.open(await openAsBlob(path));
    expect(frames).toEqual(manifest.frames.map(({ id, deviceTimestampUs }) => ({ id, deviceTimestampUs })));
    const [width, height] = manifest.depth;
    for (const [position, expected] of manifest.frames.entries()) {
      const frame = await reader.frame(position);
      const [depth, left, right] = frame.images;
      expect([depth.width, depth.height, depth.step]).toEqual([width, height, width * 2]);
      expect(sha256(depth.bytes)).toBe(expected.depthSha256);
      expect(sha256(left.bytes)).toBe(expected.leftSha256);
      expect(sha256(right.bytes)).toBe(expected.rightSha256);
      const samples = new DataView(depth.bytes.buffer);
      for (const [x, y] of [[0, 0], [1, 0], [width - 1, height - 1], [17, 9]]) {
        expect(samples.getUint16(y * depth.step + x * 2, true)).toBe(rigDepthSample(x, y, position, width));
      }
    }
  });

  it("plays its frames in order reading each chunk once, though each frame set lies across two chunks", async () => {
    // Depth images past the recorder's chunk size: every chunk closes after a depth image.
    const path = join(dir, "playing.mcap");
    const manifest = writeRigRecording(path, ["--count", "8", "--depth", "640x640", "--ir", "64x40"]);
    const file = await openAsBlob(path);
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    const reader = new RecordingReader();
    await reader.open(file, () => {}, counter);
    counter.bytesRead = 0;
    for (const [position, expected] of manifest.frames.entries()) {
      expect(sha256((await reader.frame(position)).images[0].bytes)).toBe(expected.depthSha256);
    }
    expect(counter.bytesRead).toBeGreaterThan(file.size * 0.9);
    expect(counter.bytesRead).toBeLessThan(file.size * 1.1);
  });

  describe("damaged", () => {
    let pristine: Uint8Array;
    beforeAll(() => {
      const path = join(dir, "damaged-source.mcap");
      writeRigRecording(path, ["--count", "8", "--depth", "64x40", "--ir", "64x40"]);
      pristine = new Uint8Array(readFileSync(path));
    });

    function jpegStart(bytes: Uint8Array): number {
      for (let at = 0; at + 3 < bytes.length; at++) {
        if (bytes[at] === 0xff && bytes[at + 1] === 0xd8 && bytes[at + 2] === 0xff) return at;
      }
      throw new Error("no JPEG in the recording");
    }
    const summaryStart = (bytes: Uint8Array) =>
      Number(new DataView(bytes.buffer, bytes.byteOffset).getBigUint64(bytes.length - 28, true));

    it.each([
      ["a byte flipped inside a picture", (bytes: Uint8Array): Uint8Array | void => void (bytes[jpegStart(bytes) + 40] ^= 0x5a), /chunk CRC/],
      ["a byte flipped in the summary", (bytes: Uint8Array): Uint8Array | void => void (bytes[summaryStart(bytes) + 30] ^= 0x5a), /summary CRC/],
      ["the file cut short", (bytes: Uint8Array): Uint8Array | void => bytes.subarray(0, bytes.length - 1000), /magic|footer|offset/i],
    ] as const)("refuses %s at open", async (_, damage, text) => {
      const bytes = pristine.slice();
      const damaged = damage(bytes) ?? bytes;
      const path = join(dir, "damaged.mcap");
      writeFileSync(path, damaged);
      await expect(new RecordingReader().open(await openAsBlob(path))).rejects.toThrow(text);
    });
  });
});
