// @vitest-environment node
import type { McapTypes } from "@mcap/core";
import { chunkRanges, mergeRanges, type ByteRange } from "./ranges";

const r = (start: number, end: number): ByteRange => ({ start, end });

describe("merging a frame set's byte ranges into few reads", () => {
  it.each<[string, ByteRange[], ByteRange[]]>([
    ["nothing", [], []],
    ["empty ranges dropped", [r(5, 5), r(9, 3)], []],
    ["touching ranges joined", [r(0, 10), r(10, 20)], [r(0, 20)]],
    ["out of order, joined in order", [r(30, 40), r(0, 10), r(10, 30)], [r(0, 40)]],
    ["a gap within the limit bridged", [r(0, 10), r(15, 20)], [r(0, 20)]],
    ["a gap past the limit kept", [r(0, 10), r(17, 20)], [r(0, 10), r(17, 20)]],
    ["overlapping and contained ranges joined", [r(0, 10), r(5, 8), r(8, 12)], [r(0, 12)]],
    ["a join that would pass the length cap stops", [r(0, 60), r(60, 120), r(120, 130)], [r(0, 60), r(60, 130)]],
    ["a range longer than the cap stays whole, alone", [r(0, 10), r(10, 250), r(250, 260)], [r(0, 10), r(10, 250), r(250, 260)]],
    ["a range inside a long one joins it", [r(0, 250), r(20, 30)], [r(0, 250)]],
  ])("%s", (_, ranges, merged) => {
    const input = ranges.map((range) => ({ ...range }));
    expect(mergeRanges(input, 5, 100)).toEqual(merged);
    expect(input).toEqual(ranges); // the caller's ranges are left as they were
  });
});

describe("the ranges a frame set's span needs", () => {
  const chunk = (start: number, length: number, times: [bigint, bigint], indexes: [number, number][], indexLength: number): McapTypes.ChunkIndex => ({
    messageStartTime: times[0],
    messageEndTime: times[1],
    chunkStartOffset: BigInt(start),
    chunkLength: BigInt(length),
    messageIndexOffsets: new Map(indexes.map(([channel, offset]) => [channel, BigInt(offset)])),
    messageIndexLength: BigInt(indexLength),
    compression: "",
    compressedSize: BigInt(length),
    uncompressedSize: BigInt(length),
  });
  const chunks = [
    chunk(100, 1000, [10n, 19n], [[2, 1130], [1, 1100]], 60),
    chunk(1160, 500, [20n, 20n], [[1, 1660]], 30),
    chunk(1690, 800, [21n, 30n], [], 0),
  ];

  it.each<[string, bigint, bigint, ByteRange[]]>([
    ["one chunk with its message indexes from the first", 12n, 15n, [r(100, 1100), r(1100, 1160)]],
    ["a span touching two chunks at their ends", 19n, 20n, [r(100, 1100), r(1100, 1160), r(1160, 1660), r(1660, 1690)]],
    ["a chunk without message indexes", 25n, 25n, [r(1690, 2490)]],
    ["a span between chunks' times", 31n, 40n, []],
  ])("%s", (_, start, end, expected) => {
    expect(chunkRanges(chunks, start, end)).toEqual(expected);
  });

  it("merges a frame set's chunk and indexes into one read", () => {
    expect(mergeRanges(chunkRanges(chunks, 10n, 30n))).toEqual([r(100, 2490)]);
  });
});
