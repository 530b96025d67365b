// @vitest-environment node
import type { McapTypes } from "@mcap/core";
import { CheckedChunks } from "./checkedChunks";

const chunk = (offset: number, length: number) => ({ chunkStartOffset: BigInt(offset), chunkLength: BigInt(length) }) as McapTypes.ChunkIndex;

describe("chunks kept for the frames that follow", () => {
  // Each step asks for a chunk by offset; `loaded` lists the offsets read from the file, in order.
  it.each<[string, number[], number[]]>([
    ["a chunk asked for twice is read once", [0, 0], [0]],
    ["the least recently used goes first past the bound", [0, 100, 0, 200, 100, 0], [0, 100, 200, 100, 0]],
    ["a chunk longer than the bound is read each time", [1000, 1000], [1000, 1000]],
  ])("%s", async (_, asked, loaded) => {
    const reads: number[] = [];
    const lengths: Record<number, number> = { 0: 100, 100: 100, 200: 100, 1000: 300 };
    const chunks = new CheckedChunks(async (index) => {
      reads.push(Number(index.chunkStartOffset));
      return new Uint8Array(Number(index.chunkLength));
    }, 200);
    for (const offset of asked) expect((await chunks.records(chunk(offset, lengths[offset]))).length).toBe(lengths[offset]);
    expect(reads).toEqual(loaded);
  });

  it("reads a chunk again after its read failed, and shares one read between askers", async () => {
    let failing = true;
    let reads = 0;
    const chunks = new CheckedChunks(async () => {
      reads++;
      if (failing) throw new Error("Incorrect chunk CRC");
      return new Uint8Array(4);
    }, 200);
    await expect(chunks.records(chunk(0, 4))).rejects.toThrow("Incorrect chunk CRC");
    expect(chunks.has(chunk(0, 4))).toBe(false);
    failing = false;
    const [first, second] = await Promise.all([chunks.records(chunk(0, 4)), chunks.records(chunk(0, 4))]);
    expect(first).toBe(second);
    expect(reads).toBe(2);
  });
});
