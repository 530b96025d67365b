// The recording is read as byte ranges of a Blob (a browser File, or a file
// Node opened as a Blob), never whole. Every range is checked against the
// file and every length against a cap before anything is allocated, because
// offsets and lengths come from the file itself.
import type { IReadable } from "@mcap/core";

/** The largest record we read in one piece: a 64 MiB image, the rest of its chunk and its framing. */
export const MAX_READ_BYTES = 96 * 1024 * 1024;

export class RecordingFileError extends Error {}

export interface ReadCounter {
  /** Bytes handed out by the source, for the benchmark and tests. */
  bytesRead: number;
  largestRead: number;
}

/** What the reader needs of a file: its size and slices of it (a File, or a Blob Node opened). */
export type RecordingFile = Pick<Blob, "size" | "slice">;

export function blobReadable(blob: RecordingFile, counter?: ReadCounter): IReadable {
  const size = BigInt(blob.size);
  return {
    size: async () => size,
    async read(offset: bigint, length: bigint): Promise<Uint8Array> {
      if (offset < 0n || length < 0n || offset > size || length > size - offset) {
        throw new RecordingFileError("Invalid file offset");
      }
      if (length > BigInt(MAX_READ_BYTES)) throw new RecordingFileError("Record is larger than the reader accepts");
      const start = Number(offset);
      const bytes = new Uint8Array(await blob.slice(start, start + Number(length)).arrayBuffer());
      if (counter) {
        counter.bytesRead += bytes.byteLength;
        counter.largestRead = Math.max(counter.largestRead, bytes.byteLength);
      }
      return bytes;
    },
  };
}
