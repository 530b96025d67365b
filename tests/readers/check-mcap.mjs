// Reads an MCAP file with the independent @mcap/core readers (stream reader
// and indexed reader, CRCs validated), decodes every message with
// @bufbuild/protobuf from the file's own descriptor sets, checks the
// summary CRC, and prints one JSON report for the C++ tests to assert on.
// Usage: node check-mcap.mjs file.mcap
//        node check-mcap.mjs --partial file.mcap.part
//   --partial reads a file that was never finished (a full disk): the records
//   up to the last complete one, messages of complete chunks decoded, and
//   says whether the stream reached a proper end.
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { createFileRegistry, fromBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { readFileSync } from "node:fs";
import { crc32 } from "node:zlib";
import { createHash } from "node:crypto";

const json = (value) =>
  JSON.stringify(value, (_, v) => (typeof v === "bigint" ? v.toString() : v instanceof Uint8Array ? v.length : v));

async function main(path) {
  const bytes = new Uint8Array(readFileSync(path));

  // 1. Every record in file order, CRCs validated.
  const stream = new McapStreamReader({ validateCrcs: true, includeChunks: false });
  stream.append(bytes);
  const recordOrder = [];
  for (let record; (record = stream.nextRecord()); ) recordOrder.push(record.type);
  if (!stream.done()) throw new Error("stream reader did not reach the end of a complete file");

  // 2. The indexed view.
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable });
  const { footer } = reader;
  const footerOffset = bytes.length - 8 - (1 + 8 + 8 + 8 + 4);
  const summaryCrc = crc32(bytes.subarray(Number(footer.summaryStart), footerOffset + 1 + 8 + 8 + 8));
  if (summaryCrc !== footer.summaryCrc) throw new Error(`summary CRC ${footer.summaryCrc} != ${summaryCrc}`);

  const registries = new Map();
  const registryFor = (schema) => {
    if (!registries.has(schema.id)) {
      registries.set(schema.id, createFileRegistry(fromBinary(FileDescriptorSetSchema, schema.data)));
    }
    return registries.get(schema.id);
  };
  const topics = {};
  const messages = [];
  for await (const message of reader.readMessages({ validateCrcs: true })) {
    const channel = reader.channelsById.get(message.channelId);
    const schema = reader.schemasById.get(channel.schemaId);
    const type = registryFor(schema).getMessage(schema.name);
    if (!type) throw new Error(`schema ${schema.name} is not in its own descriptor set`);
    const decoded = fromBinary(type, message.data);
    // Large byte fields (image data, points) are reported by their length,
    // so the report stays small while every other field is shown.
    const byteLengths = {};
    for (const [key, value] of Object.entries(decoded)) {
      if (value instanceof Uint8Array && value.length > 1024) {
        byteLengths[key] = value.length;
        decoded[key] = new Uint8Array(0);
      }
    }
    const entry = (topics[channel.topic] ??= { schema: schema.name, count: 0, sequences: [] });
    entry.count += 1;
    if (entry.sequences.length < 4) entry.sequences.push(message.sequence);
    messages.push({
      topic: channel.topic,
      sequence: message.sequence,
      logTime: message.logTime,
      publishTime: message.publishTime,
      size: message.data.length,
      json: toJson(type, decoded),
      byteLengths,
    });
  }
  const attachments = [];
  for await (const a of reader.readAttachments({ validateCrcs: true })) {
    const sha256 = createHash("sha256").update(a.data).digest("hex");
    attachments.push({ name: a.name, mediaType: a.mediaType, size: a.data.length, logTime: a.logTime, sha256 });
  }
  const channels = [...reader.channelsById.values()].map((c) => ({
    id: c.id,
    topic: c.topic,
    schemaId: c.schemaId,
    messageEncoding: c.messageEncoding,
    schema: reader.schemasById.get(c.schemaId).name,
    schemaEncoding: reader.schemasById.get(c.schemaId).encoding,
  }));
  const s = reader.statistics;
  return {
    profile: reader.header.profile,
    library: reader.header.library,
    recordOrder,
    channels,
    chunkIndexes: reader.chunkIndexes.map((c) => ({ compression: c.compression, size: c.uncompressedSize })),
    statistics: s && {
      messageCount: s.messageCount,
      schemaCount: s.schemaCount,
      channelCount: s.channelCount,
      attachmentCount: s.attachmentCount,
      chunkCount: s.chunkCount,
      messageStartTime: s.messageStartTime,
      messageEndTime: s.messageEndTime,
    },
    topics,
    attachments,
    messages,
  };
}

// A file cut short: the stream reader walks complete records (chunks
// included, CRCs validated) and stops where the bytes run out.
async function partial(path) {
  const bytes = new Uint8Array(readFileSync(path));
  const stream = new McapStreamReader({ validateCrcs: true, includeChunks: false });
  stream.append(bytes);
  const schemas = new Map();
  const channels = new Map();
  const registries = new Map();
  const recordOrder = [];
  const topics = {};
  let error = null;
  try {
    for (let record; (record = stream.nextRecord()); ) {
      recordOrder.push(record.type);
      if (record.type === "Schema") schemas.set(record.id, record);
      if (record.type === "Channel") channels.set(record.id, record);
      if (record.type !== "Message") continue;
      const channel = channels.get(record.channelId);
      const schema = schemas.get(channel.schemaId);
      if (!registries.has(schema.id)) {
        registries.set(schema.id, createFileRegistry(fromBinary(FileDescriptorSetSchema, schema.data)));
      }
      fromBinary(registries.get(schema.id).getMessage(schema.name), record.data);
      (topics[channel.topic] ??= { count: 0 }).count += 1;
    }
  } catch (e) {
    error = String(e.message ?? e);
  }
  return { partial: true, complete: stream.done(), error, recordOrder, topics };
}

const [first, second] = process.argv.slice(2);
(first === "--partial" ? partial(second) : main(first)).then(
  (report) => console.log(json(report)),
  (error) => {
    console.error(`check-mcap: ${error.stack ?? error}`);
    process.exit(1);
  },
);
