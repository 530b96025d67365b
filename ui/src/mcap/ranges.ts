// Which bytes of the file one frame set needs, as few large reads: every
// chunk holding one of its messages, with the chunk's message indexes, taken
// from the chunk index and merged where they lie side by side.
import type { McapTypes } from "@mcap/core";

export interface ByteRange {
  start: number;
  end: number;
}

/** Ranges this close together are read as one: the gap costs less than another read's wait. */
export const MERGE_GAP_BYTES = 64 * 1024;
/** No merged read grows past this; a single record longer than it is still read whole, on its own. */
export const MERGED_READ_BYTES = 8 * 1024 * 1024;

/**
 * Sorts `ranges` and joins those that overlap or lie within `gap` bytes of each other, as long as
 * the joined range stays within `limit` bytes. Empty ranges are dropped.
 */
export function mergeRanges(ranges: readonly ByteRange[], gap = MERGE_GAP_BYTES, limit = MERGED_READ_BYTES): ByteRange[] {
  const sorted = ranges.filter((range) => range.end > range.start).sort((a, b) => a.start - b.start || a.end - b.end);
  const merged: ByteRange[] = [];
  for (const range of sorted) {
    const last = merged[merged.length - 1];
    const end = last ? Math.max(last.end, range.end) : 0;
    if (last && range.start <= last.end + gap && (end - last.start <= limit || range.end <= last.end)) last.end = end;
    else merged.push({ ...range });
  }
  return merged;
}

/**
 * The byte ranges of every chunk with messages between `startTime` and `endTime` (inclusive, the
 * same chunks the indexed reader visits for that span) and of each such chunk's message indexes.
 */
export function chunkRanges(chunks: readonly McapTypes.ChunkIndex[], startTime: bigint, endTime: bigint): ByteRange[] {
  const ranges: ByteRange[] = [];
  for (const chunk of chunks) {
    if (chunk.messageStartTime > endTime || chunk.messageEndTime < startTime) continue;
    const start = Number(chunk.chunkStartOffset);
    ranges.push({ start, end: start + Number(chunk.chunkLength) });
    const offsets = [...chunk.messageIndexOffsets.values()];
    if (offsets.length > 0 && chunk.messageIndexLength > 0n) {
      const first = Number(offsets.reduce((a, b) => (b < a ? b : a)));
      ranges.push({ start: first, end: first + Number(chunk.messageIndexLength) });
    }
  }
  return ranges;
}
