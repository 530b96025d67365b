// Opens one recording, indexes its synchronized frame sets, and decodes one
// frame set's images on request. Plain TypeScript over a Blob, so it runs in
// the reader worker over the chosen File and in Node over a file on disk.
import { McapIndexedReader, type McapTypes } from "@mcap/core";
import { fromBinary, type Registry } from "@bufbuild/protobuf";
import { blobReadable, type ReadCounter, type RecordingFile, type RecordingReadable } from "./source";
import { CheckedChunks } from "./checkedChunks";
import { chunkMessages, chunkRecords, chunksInLogOrder, scanChunks } from "./chunkScan";
import { chunkRanges, mergeRanges } from "./ranges";
import { FRAME_SETS_TOPIC, IMAGE_TOPICS, SCHEMA_NAMES, loadMessageType, streamOfTopic, type StreamNumber } from "./schemas";
import { validateFrameSet, validateImage } from "./validation";
import type { DecodedFrame, FrameEntry, FrameImage } from "./recording";

const MESSAGE_INDEX_CACHE_BYTES = 8_388_608;
const PROGRESS_EVERY = 200;

interface FrameGroup {
  id: string;
  deviceTimestampUs: string;
  publishTime: bigint;
  streams: StreamNumber[];
  firstLogTime: bigint;
  lastLogTime: bigint;
}

interface ChannelInfo {
  topic: string;
  stream: StreamNumber | undefined;
  schemaId: number;
}

type IndexedMessage = Pick<McapTypes.TypedMcapRecords["Message"], "channelId" | "logTime" | "publishTime" | "data">;

interface Indexed {
  reader: McapIndexedReader;
  readable: RecordingReadable;
  channels: Map<number, ChannelInfo>;
  streamChannels: Map<StreamNumber, number>;
  groups: FrameGroup[];
  /** Chunks read for frames, kept checked for the frames that follow. */
  chunks: CheckedChunks;
}

const fail = (message: string): never => {
  throw new Error(message);
};

function bySmallest(a: bigint, b: bigint): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Publish time first; ties by frame-set id as a 64-bit integer (a JavaScript number loses digits past 2^53). */
export function compareGroups(a: { publishTime: bigint; id: string }, b: { publishTime: bigint; id: string }): number {
  return bySmallest(a.publishTime, b.publishTime) || bySmallest(BigInt(a.id), BigInt(b.id));
}

export class RecordingReader {
  #indexed: Indexed | undefined;
  #types = new Map<number, Registry>();

  /** Opens and indexes `file`; `onProgress` hears the frame-set count every 200 messages read. */
  async open(file: RecordingFile, onProgress: (count: number) => void = () => {}, counter?: ReadCounter): Promise<FrameEntry[]> {
    this.#indexed = undefined;
    this.#types = new Map();
    const readable = blobReadable(file, counter);
    const reader = await McapIndexedReader.Initialize({ readable, messageIndexCacheSizeBytes: MESSAGE_INDEX_CACHE_BYTES });
    const compressed = reader.chunkIndexes.find((chunk) => chunk.compression !== "");
    if (compressed) fail(`Compressed chunks are not supported (${compressed.compression})`);
    const channels = this.#checkChannels(reader);
    const topics = [FRAME_SETS_TOPIC, ...Object.values(IMAGE_TOPICS)];
    // Indexing reads every chunk in file order: let the next windows load while this one is checked.
    readable.setSequential(true);
    let everyMessage: (onMessage: (message: IndexedMessage) => void) => Promise<void>;
    if (chunksInLogOrder(reader.chunkIndexes)) {
      const wanted = new Set(channels.keys());
      const chunks = reader.chunkIndexes;
      everyMessage = (onMessage) => scanChunks(readable, chunks, reader.header.library, wanted, onMessage);
    } else {
      // Chunks overlapping in time need the indexed reader's merge, chunk by chunk through their message indexes.
      readable.prefetch(
        reader.chunkIndexes.flatMap((chunk) => {
          const offsets = [...chunk.messageIndexOffsets.values()];
          if (offsets.length === 0) return [];
          const offset = offsets.reduce((a, b) => (b < a ? b : a));
          return [{ offset, length: chunk.messageIndexLength }];
        }),
      );
      everyMessage = async (onMessage) => {
        for await (const message of reader.readMessages({ topics, validateCrcs: true })) onMessage(message);
      };
    }
    const groups = await this.#index(reader, channels, everyMessage, onProgress).finally(() => readable.setSequential(false));
    const streamChannels = new Map([...channels].flatMap(([id, channel]) => (channel.stream ? [[channel.stream, id] as const] : [])));
    const library = reader.header.library;
    const chunks = new CheckedChunks(async (index) => chunkRecords(await readable.read(index.chunkStartOffset, index.chunkLength), index, library));
    this.#indexed = { reader, readable, channels, streamChannels, groups, chunks };
    return groups.map(({ id, deviceTimestampUs }) => ({ id, deviceTimestampUs }));
  }

  /** The images of the frame set at `position`, one per stream, checked; the depth copied into a buffer of `reuse` when it gives one. */
  async frame(position: number, reuse?: (byteLength: number) => ArrayBuffer | undefined): Promise<DecodedFrame> {
    const indexed = this.#indexed ?? fail("No recording is open");
    const group = Number.isInteger(position) ? indexed.groups[position] : undefined;
    if (!group) return fail("Frame is outside the recording");
    const { firstLogTime, lastLogTime, publishTime } = group;
    const chunks = indexed.reader.chunkIndexes.filter((chunk) => chunk.messageStartTime <= lastLogTime && chunk.messageEndTime >= firstLogTime);
    // The chunks not kept from earlier frames, merged into few large reads started at once.
    const release = indexed.readable.hold(mergeRanges(chunkRanges(chunks.filter((chunk) => !indexed.chunks.has(chunk)), firstLogTime, lastLogTime)));
    let chunkRecords: Uint8Array[];
    try {
      chunkRecords = await Promise.all(chunks.map((chunk) => indexed.chunks.records(chunk)));
    } finally {
      release();
    }
    const channels = new Set(group.streams.map((stream) => indexed.streamChannels.get(stream)).filter((id) => id !== undefined));
    const images: FrameImage[] = [];
    chunks.forEach((chunk, i) => {
      for (const message of chunkMessages(chunkRecords[i], chunk, indexed.reader.header.library, channels)) {
        if (message.publishTime !== publishTime || message.logTime < firstLogTime || message.logTime > lastLogTime) continue;
        const channel = indexed.channels.get(message.channelId)!;
        images.push(validateImage(channel.stream!, this.#decode(indexed.reader, channel, message.data), reuse));
      }
    });
    const streams = images.map((image) => image.stream);
    if (images.length !== group.streams.length || !group.streams.every((stream) => streams.includes(stream))) {
      fail("Incomplete synchronized frame");
    }
    images.sort((a, b) => a.stream - b.stream);
    return { id: group.id, deviceTimestampUs: group.deviceTimestampUs, images };
  }

  #checkChannels(reader: McapIndexedReader): Map<number, ChannelInfo> {
    const channels = new Map<number, ChannelInfo>();
    const seenStreams = new Set<StreamNumber>();
    let frameSets = false;
    for (const channel of reader.channelsById.values()) {
      const expected = SCHEMA_NAMES[channel.topic];
      if (!expected) continue;
      const schema = reader.schemasById.get(channel.schemaId);
      if (
        channel.messageEncoding !== "protobuf" ||
        schema?.encoding !== "protobuf" ||
        schema.name !== expected ||
        schema.data.byteLength === 0
      ) {
        fail("Unsupported MCAP image schema");
      }
      const stream = streamOfTopic(channel.topic);
      if (stream) {
        if (seenStreams.has(stream)) fail("Duplicate image channel");
        seenStreams.add(stream);
      } else {
        if (frameSets) fail("Duplicate FrameSet channel");
        frameSets = true;
      }
      channels.set(channel.id, { topic: channel.topic, stream, schemaId: channel.schemaId });
    }
    if (!frameSets) fail("No device FrameSet metadata; synchronized preview is unavailable");
    return channels;
  }

  #decode(reader: McapIndexedReader, channel: ChannelInfo, data: Uint8Array): Record<string, unknown> {
    const schema = reader.schemasById.get(channel.schemaId) ?? fail("Unsupported MCAP image schema");
    const type = loadMessageType(this.#types, channel.schemaId, schema.data, schema.name);
    try {
      return fromBinary(type, data) as unknown as Record<string, unknown>;
    } catch {
      return fail(`Undecodable ${schema.name} message`);
    }
  }

  async #index(
    reader: McapIndexedReader,
    channels: Map<number, ChannelInfo>,
    everyMessage: (onMessage: (message: IndexedMessage) => void) => Promise<void>,
    onProgress: (count: number) => void,
  ): Promise<FrameGroup[]> {
    type FrameSetRecord = ReturnType<typeof validateFrameSet> & { publishTime: bigint; logTime: bigint };
    const frameSets: FrameSetRecord[] = [];
    // Images by publish time, then by stream: their log times only, never their bytes.
    const images = new Map<bigint, Map<StreamNumber, bigint>>();
    let read = 0;
    await everyMessage((message) => {
      const channel = channels.get(message.channelId);
      if (channel?.stream) {
        fileImage(images, message, channel.stream);
      } else if (channel) {
        const frameSet = validateFrameSet(this.#decode(reader, channel, message.data));
        frameSets.push({ ...frameSet, publishTime: message.publishTime, logTime: message.logTime });
      }
      if (++read % PROGRESS_EVERY === 0) onProgress(frameSets.length);
    });

    const seenIds = new Set<string>();
    const groups: FrameGroup[] = [];
    for (const frameSet of frameSets) {
      if (seenIds.has(frameSet.id)) fail("Duplicate FrameSet ID");
      seenIds.add(frameSet.id);
      const memberStreams = frameSet.members.map((member) => member.stream);
      const selected = new Set(frameSet.selectedStreams);
      if (
        new Set(memberStreams).size !== memberStreams.length ||
        selected.size !== frameSet.selectedStreams.length ||
        selected.size !== memberStreams.length ||
        !memberStreams.every((stream) => selected.has(stream))
      ) {
        fail("Invalid FrameSet membership");
      }
      const filed = images.get(frameSet.publishTime);
      if (!filed || filed.size !== selected.size) fail("Missing or undeclared FrameSet image");
      let firstLogTime = frameSet.logTime;
      let lastLogTime = frameSet.logTime;
      for (const member of frameSet.members) {
        const logTime = filed?.get(member.stream);
        if (member.channel !== IMAGE_TOPICS[member.stream] || logTime === undefined) fail("Missing FrameSet member");
        if (logTime! < firstLogTime) firstLogTime = logTime!;
        if (logTime! > lastLogTime) lastLogTime = logTime!;
      }
      images.delete(frameSet.publishTime);
      groups.push({
        id: frameSet.id,
        deviceTimestampUs: frameSet.deviceTimestampUs,
        publishTime: frameSet.publishTime,
        streams: [...frameSet.selectedStreams].sort(),
        firstLogTime,
        lastLogTime,
      });
    }
    if (groups.length === 0 || images.size > 0) fail("No complete frames or images without FrameSet metadata");
    groups.sort(compareGroups);
    return groups;
  }
}

function fileImage(images: Map<bigint, Map<StreamNumber, bigint>>, message: IndexedMessage, stream: StreamNumber) {
  let filed = images.get(message.publishTime);
  if (!filed) images.set(message.publishTime, (filed = new Map()));
  if (filed.has(stream)) fail("Duplicate image at one device timestamp");
  filed.set(stream, message.logTime);
}
