// Small recordings written in the tests with @mcap/core's writer and a small
// descriptor set of the four messages the preview reads, so each test shows
// exactly the fault it is about.
import { McapWriter, type IWritable } from "@mcap/core";
import { create, createFileRegistry, toBinary, type DescMessage } from "@bufbuild/protobuf";
import {
  FileDescriptorSetSchema,
  FieldDescriptorProto_Label as Label,
  FieldDescriptorProto_Type as Type,
} from "@bufbuild/protobuf/wkt";
import { FRAME_SETS_TOPIC, IMAGE_TOPICS, SCHEMA_NAMES, type StreamNumber } from "../schemas";

const field = (name: string, number: number, type: Type, extra: Record<string, unknown> = {}) => ({
  name,
  number,
  type,
  label: Label.OPTIONAL,
  jsonName: name.replace(/_(\w)/g, (_, c: string) => c.toUpperCase()),
  ...extra,
});
const repeated = { label: Label.REPEATED };

const descriptorSet = create(FileDescriptorSetSchema, {
  file: [
    {
      name: "foxglove/image.proto",
      package: "foxglove",
      syntax: "proto3",
      messageType: [
        {
          name: "RawImage",
          field: [
            field("width", 2, Type.FIXED32),
            field("height", 3, Type.FIXED32),
            field("encoding", 4, Type.STRING),
            field("step", 5, Type.FIXED32),
            field("data", 6, Type.BYTES),
          ],
        },
        { name: "CompressedImage", field: [field("data", 2, Type.BYTES), field("format", 3, Type.STRING)] },
      ],
    },
    {
      name: "vorlix/stereo/v1/recording.proto",
      package: "vorlix.stereo.v1",
      syntax: "proto3",
      enumType: [
        {
          name: "Stream",
          value: ["STREAM_UNSPECIFIED", "STREAM_DEPTH", "STREAM_LEFT_IR", "STREAM_RIGHT_IR"].map((name, number) => ({ name, number })),
        },
      ],
      messageType: [
        {
          name: "FrameMember",
          field: [
            field("stream", 1, Type.ENUM, { typeName: ".vorlix.stereo.v1.Stream" }),
            field("sequence", 2, Type.UINT64),
            field("channel", 3, Type.STRING),
          ],
        },
        {
          name: "FrameSet",
          field: [
            field("frame_set_id", 1, Type.UINT64),
            field("device_timestamp_us", 2, Type.UINT64),
            field("members", 3, Type.MESSAGE, { typeName: ".vorlix.stereo.v1.FrameMember", ...repeated }),
            field("selected_streams", 4, Type.ENUM, { typeName: ".vorlix.stereo.v1.Stream", ...repeated }),
            field("complete", 5, Type.BOOL),
          ],
        },
      ],
    },
  ],
});

export const DESCRIPTOR_SET = toBinary(FileDescriptorSetSchema, descriptorSet);
const registry = createFileRegistry(descriptorSet);
const type = (name: string): DescMessage => registry.getMessage(name)!;

class MemoryWritable implements IWritable {
  chunks: Uint8Array[] = [];
  #position = 0n;
  position() {
    return this.#position;
  }
  async write(buffer: Uint8Array) {
    this.chunks.push(buffer.slice());
    this.#position += BigInt(buffer.byteLength);
  }
  bytes(): Uint8Array<ArrayBuffer> {
    const out = new Uint8Array(Number(this.#position));
    let at = 0;
    for (const chunk of this.chunks) {
      out.set(chunk, at);
      at += chunk.byteLength;
    }
    return out;
  }
}

export interface FrameSetFields {
  id: bigint;
  deviceTimestampUs: bigint;
  members?: { stream: number; sequence?: bigint; channel?: string }[];
  selectedStreams?: number[];
  complete?: boolean;
}

export interface ChannelOptions {
  schemaName?: string;
  schemaEncoding?: string;
  messageEncoding?: string;
  schemaData?: Uint8Array;
}

/** One recording being written; `end()` gives its bytes. */
export class FixtureWriter {
  readonly writable = new MemoryWritable();
  readonly writer = new McapWriter({ writable: this.writable, chunkSize: 64 * 1024 });
  #sequence = 0;
  #schemas = new Map<string, number>();

  async start() {
    await this.writer.start({ profile: "", library: "preview-fixture" });
    return this;
  }

  async channel(topic: string, options: ChannelOptions = {}): Promise<number> {
    const name = options.schemaName ?? SCHEMA_NAMES[topic] ?? "foxglove.RawImage";
    const encoding = options.schemaEncoding ?? "protobuf";
    const data = options.schemaData ?? DESCRIPTOR_SET;
    const key = `${name}|${encoding}|${data.byteLength}`;
    let schemaId = this.#schemas.get(key);
    if (schemaId === undefined) {
      schemaId = await this.writer.registerSchema({ name, encoding, data });
      this.#schemas.set(key, schemaId);
    }
    return this.writer.registerChannel({
      topic,
      schemaId,
      messageEncoding: options.messageEncoding ?? "protobuf",
      metadata: new Map(),
    });
  }

  /** The four channels of a recording, by topic. */
  async standardChannels(): Promise<{ frameSets: number; images: Record<StreamNumber, number> }> {
    const frameSets = await this.channel(FRAME_SETS_TOPIC);
    const images = {} as Record<StreamNumber, number>;
    for (const stream of [1, 2, 3] as const) images[stream] = await this.channel(IMAGE_TOPICS[stream]);
    return { frameSets, images };
  }

  async message(channelId: number, data: Uint8Array, publishTime: bigint, logTime = publishTime) {
    await this.writer.addMessage({ channelId, sequence: this.#sequence++, publishTime, logTime, data });
  }

  async frameSet(channelId: number, fields: FrameSetFields, publishTime: bigint, logTime = publishTime) {
    const selected = fields.selectedStreams ?? [1, 2, 3];
    const given: NonNullable<FrameSetFields["members"]> = fields.members ?? selected.map((stream) => ({ stream }));
    const members = given.map((member) => ({
      stream: member.stream,
      sequence: member.sequence ?? 7n,
      channel: member.channel ?? IMAGE_TOPICS[member.stream as StreamNumber] ?? "",
    }));
    const message = create(type("vorlix.stereo.v1.FrameSet"), {
      frameSetId: fields.id,
      deviceTimestampUs: fields.deviceTimestampUs,
      members,
      selectedStreams: selected,
      complete: fields.complete ?? true,
    });
    await this.message(channelId, toBinary(type("vorlix.stereo.v1.FrameSet"), message), publishTime, logTime);
  }

  async depth(channelId: number, image: { width: number; height: number; step?: number; data?: Uint8Array }, publishTime: bigint) {
    const step = image.step ?? image.width * 2;
    const data = image.data ?? depthRamp(image.width, image.height, step);
    const message = create(type("foxglove.RawImage"), { width: image.width, height: image.height, encoding: "16UC1", step, data });
    await this.message(channelId, toBinary(type("foxglove.RawImage"), message), publishTime);
  }

  async jpeg(channelId: number, data: Uint8Array, publishTime: bigint, logTime = publishTime) {
    const message = create(type("foxglove.CompressedImage"), { data, format: "jpeg" });
    await this.message(channelId, toBinary(type("foxglove.CompressedImage"), message), publishTime, logTime);
  }

  /** A whole frame set: depth, both infrared pictures, then its FrameSet, all at one publish time. */
  async completeFrame(channels: { frameSets: number; images: Record<StreamNumber, number> }, id: bigint, publishTime: bigint) {
    await this.depth(channels.images[1], { width: 4, height: 2 }, publishTime);
    await this.jpeg(channels.images[2], fakeJpeg(1), publishTime);
    await this.jpeg(channels.images[3], fakeJpeg(2), publishTime);
    await this.frameSet(channels.frameSets, { id, deviceTimestampUs: publishTime / 1000n }, publishTime);
  }

  async end(): Promise<Uint8Array<ArrayBuffer>> {
    await this.writer.end();
    return this.writable.bytes();
  }
}

export function depthRamp(width: number, height: number, step = width * 2): Uint8Array {
  const bytes = new Uint8Array(step * height);
  const view = new DataView(bytes.buffer);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) view.setUint16(y * step + x * 2, 200 + 100 * (y * width + x), true);
  return bytes;
}

export function fakeJpeg(seed: number): Uint8Array {
  return new Uint8Array([0xff, 0xd8, seed, seed, 0xff, 0xd9]);
}

export async function fixture(): Promise<FixtureWriter> {
  return new FixtureWriter().start();
}
