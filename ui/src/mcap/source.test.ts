// @vitest-environment node
import { MAX_READ_BYTES, READ_AHEAD_BYTES, blobReadable, type ReadCounter } from "./source";

const MiB = 1024 * 1024;
const file = new Uint8Array(20 * MiB + 333).map((_, i) => (i * 131) >>> 3);
const blob = new Blob([file]);
// Deep equality over megabytes is slow; compare the bytes directly.
const same = (a: Uint8Array, b: Uint8Array) => Buffer.compare(a, b) === 0;

describe("reading a recording's bytes", () => {
  it("gives the same bytes through read-ahead windows, joined across them, each byte read once", async () => {
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    const readable = blobReadable(blob, counter);
    readable.setSequential(true);
    // Chunks of 2.1 MiB with a small message-index read after each, front to back, as indexing reads them.
    const chunk = Math.floor(2.1 * MiB);
    for (let at = 0; at + chunk + 100 <= file.length; at += chunk + 100) {
      expect(same(await readable.read(BigInt(at), BigInt(chunk)), file.subarray(at, at + chunk))).toBe(true);
      expect(same(await readable.read(BigInt(at + chunk), 100n), file.subarray(at + chunk, at + chunk + 100))).toBe(true);
    }
    expect(counter.largestRead).toBe(READ_AHEAD_BYTES);
    expect(counter.bytesRead).toBeLessThanOrEqual(file.length + 10 * 100);
  });

  it("answers prefetched ranges from the prefetch and other reads from the file", async () => {
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    const readable = blobReadable(blob, counter);
    readable.prefetch([{ offset: 10n, length: 20n }, { offset: 5000n, length: 7n }, { offset: BigInt(file.length), length: 9n }]);
    expect(await readable.read(5000n, 7n)).toEqual(file.subarray(5000, 5007));
    expect(await readable.read(10n, 20n)).toEqual(file.subarray(10, 30));
    expect(await readable.read(10n, 21n)).toEqual(file.subarray(10, 31));
    expect(counter.bytesRead).toBe(20 + 7 + 21);
  });

  it("answers reads inside held ranges from their one read each, until they are released", async () => {
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    const readable = blobReadable(blob, counter);
    const release = readable.hold([{ start: 1000, end: 3 * MiB }, { start: file.length - 10, end: file.length + 5 }]);
    for (const [offset, length] of [[1000, 10], [2 * MiB, MiB], [5000, 100]]) {
      expect(same(await readable.read(BigInt(offset), BigInt(length)), file.subarray(offset, offset + length))).toBe(true);
    }
    expect(counter.bytesRead).toBe(3 * MiB - 1000);
    // Across the held range's end, then after the release: from the file. The range past the file's end was never read.
    await readable.read(BigInt(3 * MiB - 5), 10n);
    release();
    await readable.read(2000n, 10n);
    expect(counter.bytesRead).toBe(3 * MiB - 1000 + 20);
  });

  it.each([
    [BigInt(file.length) + 1n, 0n, "Invalid file offset"],
    [BigInt(file.length) - 10n, 11n, "Invalid file offset"],
    [0n, 1n << 62n, "Invalid file offset"],
    [-1n, 1n, "Invalid file offset"],
  ])("refuses offset %s length %s", async (offset, length, message) => {
    await expect(blobReadable(blob).read(offset, length)).rejects.toThrow(message);
  });

  it("refuses a read larger than any record it accepts, before reading it", async () => {
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    const big = { size: MAX_READ_BYTES * 2, slice: () => new Blob([new Uint8Array(1)]) };
    await expect(blobReadable(big, counter).read(0n, BigInt(MAX_READ_BYTES + 1))).rejects.toThrow("Record is larger than the reader accepts");
    expect(counter.bytesRead).toBe(0);
  });
});
