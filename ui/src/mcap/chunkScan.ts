// Indexing reads every chunk once, front to back. When the chunks follow one
// another in log time (as the product's recorder writes them), walking each
// chunk's records in place visits the messages in the order the indexed
// reader's merge would, without its per-chunk message-index reads or its
// copies of every chunk and message: only each chunk's CRC and the record
// headers are computed, and a message's bytes are a view into the chunk.
import { crc32 } from "@foxglove/crc";
import type { McapTypes } from "@mcap/core";
import type { RecordingReadable } from "./source";

const OPCODE_MESSAGE = 0x05;
const OPCODE_CHUNK = 0x06;
const RECORD_HEADER = 9; // opcode, length
const MESSAGE_PREFIX = 2 + 4 + 8 + 8; // channel id, sequence, log time, publish time

export interface ScannedMessage {
  channelId: number;
  logTime: bigint;
  publishTime: bigint;
  /** A view into the chunk's records. */
  data: Uint8Array;
}

/**
 * Whether reading the chunks in the index's order, each in log order, gives every message in log
 * order: each chunk starts no earlier than the one before ends, and lies after it in the file.
 */
export function chunksInLogOrder(chunks: readonly McapTypes.ChunkIndex[]): boolean {
  for (let i = 1; i < chunks.length; i++) {
    const [before, after] = [chunks[i - 1], chunks[i]];
    if (after.messageStartTime < before.messageEndTime || after.chunkStartOffset <= before.chunkStartOffset) return false;
  }
  return true;
}

/**
 * Hands `onMessage` every message of `channels` in log order (ties by position in the chunk), each
 * chunk's CRC checked first. Failures read as the indexed reader's, ending in `[library=…]`.
 */
export async function scanChunks(
  readable: RecordingReadable,
  chunks: readonly McapTypes.ChunkIndex[],
  library: string,
  channels: ReadonlySet<number>,
  onMessage: (message: ScannedMessage) => void,
): Promise<void> {
  for (const index of chunks) {
    const records = chunkRecords(await readable.read(index.chunkStartOffset, index.chunkLength), index, library);
    const found = chunkMessages(records, index, library, channels);
    // A stable sort: equal log times keep their order in the chunk, as the message index has them.
    found.sort((a, b) => (a.logTime < b.logTime ? -1 : a.logTime > b.logTime ? 1 : 0));
    for (const message of found) onMessage(message);
  }
}

const failure = (library: string) => (message: string): never => {
  throw new Error(`${message} [library=${library}]`);
};

/** The records of the chunk record `bytes` (read at `index`), their CRC checked: a view into `bytes`. */
export function chunkRecords(bytes: Uint8Array, index: McapTypes.ChunkIndex, library: string): Uint8Array {
  const fail = failure(library);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const at = index.chunkStartOffset;
  const recordLength = bytes.byteLength >= RECORD_HEADER ? view.getBigUint64(1, true) : -1n;
  if (bytes[0] !== OPCODE_CHUNK || recordLength < 0n || recordLength > BigInt(bytes.byteLength - RECORD_HEADER)) {
    fail(`Chunk start offset ${at} does not point to chunk record`);
  }
  const end = RECORD_HEADER + Number(recordLength);
  // start time, end time, uncompressed size, CRC, then the compression's name and the records' length
  let offset = RECORD_HEADER + 8 + 8 + 8;
  if (end < offset + 4 + 4) fail(`Chunk start offset ${at} does not point to chunk record`);
  const expectedCrc = view.getUint32(offset, true);
  const compressionLength = view.getUint32(offset + 4, true);
  offset += 8 + compressionLength;
  if (offset + 8 > end) fail(`Chunk start offset ${at} does not point to chunk record`);
  const recordsLength = view.getBigUint64(offset, true);
  offset += 8;
  if (recordsLength > BigInt(end - offset)) fail("Chunk records length exceeds remaining record size");
  const records = bytes.subarray(offset, offset + Number(recordsLength));
  if (expectedCrc !== 0) {
    const actual = crc32(records);
    if (actual !== expectedCrc) fail(`Incorrect chunk CRC ${actual} (expected ${expectedCrc})`);
  }
  return records;
}

/** The messages of `channels` among a chunk's checked records, in their order in the chunk; data are views into `records`. */
export function chunkMessages(
  records: Uint8Array,
  index: McapTypes.ChunkIndex,
  library: string,
  channels: ReadonlySet<number>,
): ScannedMessage[] {
  const fail = failure(library);
  const at = index.chunkStartOffset;
  const found: ScannedMessage[] = [];
  const inner = new DataView(records.buffer, records.byteOffset, records.byteLength);
  for (let position = 0; position < records.byteLength; ) {
    const length = position + RECORD_HEADER <= records.byteLength ? inner.getBigUint64(position + 1, true) : -1n;
    if (length < 0n || length > BigInt(records.byteLength - position - RECORD_HEADER)) {
      fail(`Unable to parse record at offset ${position} in chunk at offset ${at}`);
    }
    const body = position + RECORD_HEADER;
    const next = body + Number(length);
    if (records[position] === OPCODE_MESSAGE) {
      if (length < BigInt(MESSAGE_PREFIX)) fail(`Unable to parse record at offset ${position} in chunk at offset ${at}`);
      const channelId = inner.getUint16(body, true);
      if (channels.has(channelId)) {
        const logTime = inner.getBigUint64(body + 6, true);
        if (logTime < index.messageStartTime || logTime > index.messageEndTime) {
          fail(`Chunk at offset ${at} contains a message with logTime (${logTime}) outside its time range`);
        }
        const publishTime = inner.getBigUint64(body + 14, true);
        found.push({ channelId, logTime, publishTime, data: records.subarray(body + MESSAGE_PREFIX, next) });
      }
    }
    position = next;
  }
  return found;
}
