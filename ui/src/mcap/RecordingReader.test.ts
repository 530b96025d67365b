// @vitest-environment node
import { McapIndexedReader } from "@mcap/core";
import { RecordingReader, compareGroups } from "./RecordingReader";
import { blobReadable, type ReadCounter } from "./source";
import { FRAME_SETS_TOPIC, IMAGE_TOPICS } from "./schemas";
import { DESCRIPTOR_SET, depthRamp, fakeJpeg, fixture, type FixtureWriter } from "./testing/fixtureWriter";

type Channels = Awaited<ReturnType<FixtureWriter["standardChannels"]>>;
const T = 1_000_000_000n;

async function recording(build: (w: FixtureWriter, c: Channels) => Promise<void>): Promise<Uint8Array<ArrayBuffer>> {
  const w = await fixture();
  await build(w, await w.standardChannels());
  return w.end();
}

async function openError(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  try {
    await new RecordingReader().open(new Blob([bytes]));
  } catch (error) {
    return (error as Error).message;
  }
  return "opened";
}

async function frameError(bytes: Uint8Array<ArrayBuffer>, position = 0): Promise<string> {
  const reader = new RecordingReader();
  await reader.open(new Blob([bytes]));
  try {
    await reader.frame(position);
  } catch (error) {
    return (error as Error).message;
  }
  return "decoded";
}

const twoFrames = (w: FixtureWriter, c: Channels) => w.completeFrame(c, 1n, T).then(() => w.completeFrame(c, 2n, 2n * T));

function setU64(bytes: Uint8Array, at: number, value: bigint) {
  new DataView(bytes.buffer, bytes.byteOffset).setBigUint64(at, value, true);
}

// The footer is opcode, length, summary start, summary offset start, CRC, then the magic.
const FOOTER_SUMMARY_START = 28;
const FOOTER_CRC = 12;

describe("opening a recording", () => {
  it("indexes complete frame sets in publish order with their 64-bit ids and reports progress", async () => {
    const bytes = await recording(async (w, c) => {
      for (let i = 0; i < 150; i++) await w.completeFrame(c, 9_007_199_254_740_993n + BigInt(i), BigInt(150 - i) * T);
    });
    const progress: number[] = [];
    const frames = await new RecordingReader().open(new Blob([bytes]), (count) => progress.push(count));
    expect(frames).toHaveLength(150);
    expect(frames[0]).toEqual({ id: "9007199254741142", deviceTimestampUs: "1000000" });
    expect(frames[149]).toEqual({ id: "9007199254740993", deviceTimestampUs: "150000000" });
    // 600 messages, four per frame set: reports after 200, 400 and 600 messages.
    expect(progress).toEqual([50, 100, 150]);
  });

  it("indexes and decodes alike whether its chunks follow one another in time or are out of order", async () => {
    // Depth images of 32 KiB: two frame sets a chunk, so chunk order is the order the frame sets were written in.
    const write = (times: bigint[]) =>
      recording(async (w, c) => {
        for (const [i, time] of times.entries()) {
          await w.depth(c.images[1], { width: 128, height: 128 }, time);
          await w.jpeg(c.images[2], fakeJpeg(i), time);
          await w.jpeg(c.images[3], fakeJpeg(i + 1), time);
          await w.frameSet(c.frameSets, { id: time / T, deviceTimestampUs: time / 1000n }, time);
        }
      });
    const times = Array.from({ length: 12 }, (_, i) => BigInt(i + 1) * T);
    const opened = async (bytes: Uint8Array<ArrayBuffer>) => {
      const [chunks, reader, progress] = [(await McapIndexedReader.Initialize({ readable: blobReadable(new Blob([bytes])) })).chunkIndexes, new RecordingReader(), [] as number[]];
      const frames = await reader.open(new Blob([bytes]), (count) => progress.push(count));
      const depth = (await reader.frame(5)).images[0];
      return { chunks: chunks.length, frames, progress, depth: [depth.width, depth.height, depth.bytes.byteLength] };
    };
    const inOrder = await opened(await write(times));
    const reversed = await opened(await write([...times].reverse()));
    expect(inOrder.chunks).toBeGreaterThan(4);
    expect(reversed).toEqual(inOrder);
    expect(inOrder.frames.map((frame) => frame.id)).toEqual(times.map((time) => String(time / T)));
  });

  it("orders publish-time ties by frame-set id as 64-bit integers", () => {
    const groups = [
      { publishTime: 5n, id: "9007199254740993" },
      { publishTime: 5n, id: "9007199254740992" },
      { publishTime: 4n, id: "18446744073709551615" },
    ];
    expect(groups.sort(compareGroups).map((g) => g.id)).toEqual(["18446744073709551615", "9007199254740992", "9007199254740993"]);
  });

  const refusals: [string, string, (w: FixtureWriter) => Promise<void>][] = [
    ["a wrong schema name", "Unsupported MCAP image schema", async (w) => void (await w.channel(IMAGE_TOPICS[1], { schemaName: "foxglove.CompressedImage" }))],
    ["a non-protobuf schema", "Unsupported MCAP image schema", async (w) => void (await w.channel(FRAME_SETS_TOPIC, { schemaEncoding: "jsonschema" }))],
    ["a non-protobuf channel", "Unsupported MCAP image schema", async (w) => void (await w.channel(IMAGE_TOPICS[2], { messageEncoding: "json" }))],
    ["an empty schema", "Unsupported MCAP image schema", async (w) => void (await w.channel(IMAGE_TOPICS[3], { schemaData: new Uint8Array() }))],
    ["two depth channels", "Duplicate image channel", async (w) => {
      await w.standardChannels();
      await w.channel(IMAGE_TOPICS[1]);
    }],
    ["two frame-set channels", "Duplicate FrameSet channel", async (w) => {
      await w.standardChannels();
      await w.channel(FRAME_SETS_TOPIC);
    }],
    ["images without a frame-set channel", "No device FrameSet metadata; synchronized preview is unavailable", async (w) => {
      const depth = await w.channel(IMAGE_TOPICS[1]);
      await w.depth(depth, { width: 4, height: 2 }, T);
    }],
  ];

  it.each(refusals)("refuses %s", async (_, message, build) => {
    const w = await fixture();
    await build(w);
    expect(await openError(await w.end())).toBe(message);
  });

  const contents: [string, string, (w: FixtureWriter, c: Channels) => Promise<void>][] = [
    ["two depth images at one publish time", "Duplicate image at one device timestamp", async (w, c) => {
      await w.completeFrame(c, 1n, T);
      await w.depth(c.images[1], { width: 4, height: 2 }, T);
    }],
    ["a repeated frame-set id", "Duplicate FrameSet ID", async (w, c) => {
      await w.completeFrame(c, 1n, T);
      await w.completeFrame(c, 1n, 2n * T);
    }],
    ["a repeated member stream", "Invalid FrameSet membership", async (w, c) => {
      await w.completeFrame(c, 1n, T);
      await w.frameSet(c.frameSets, { id: 2n, deviceTimestampUs: 2n, members: [{ stream: 1 }, { stream: 1 }, { stream: 2 }] }, 2n * T);
    }],
    ["members unlike the selected streams", "Invalid FrameSet membership", async (w, c) => {
      await w.frameSet(c.frameSets, { id: 2n, deviceTimestampUs: 2n, selectedStreams: [1, 2], members: [{ stream: 1 }, { stream: 3 }] }, T);
    }],
    ["a frame set missing an image", "Missing or undeclared FrameSet image", async (w, c) => {
      await w.depth(c.images[1], { width: 4, height: 2 }, T);
      await w.jpeg(c.images[2], fakeJpeg(1), T);
      await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n }, T);
    }],
    ["an image the frame set did not select", "Missing or undeclared FrameSet image", async (w, c) => {
      await w.depth(c.images[1], { width: 4, height: 2 }, T);
      await w.jpeg(c.images[2], fakeJpeg(1), T);
      await w.jpeg(c.images[3], fakeJpeg(1), T);
      await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n, selectedStreams: [1, 2] }, T);
    }],
    ["a member naming another channel", "Missing FrameSet member", async (w, c) => {
      await w.depth(c.images[1], { width: 4, height: 2 }, T);
      await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n, selectedStreams: [1], members: [{ stream: 1, channel: IMAGE_TOPICS[2] }] }, T);
    }],
    ["an image with no frame set", "No complete frames or images without FrameSet metadata", async (w, c) => {
      await w.completeFrame(c, 1n, T);
      await w.jpeg(c.images[2], fakeJpeg(1), 2n * T);
    }],
    ["no frame sets at all", "No complete frames or images without FrameSet metadata", async () => {}],
    ["a frame set that is not complete", "Invalid FrameSet metadata", async (w, c) => {
      await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n, complete: false }, T);
    }],
  ];

  it.each(contents)("refuses %s", async (_, message, build) => {
    expect(await openError(await recording(build))).toBe(message);
  });

  it("refuses a summary that points past the end of the file", async () => {
    const bytes = await recording(twoFrames);
    setU64(bytes, bytes.length - FOOTER_SUMMARY_START, BigInt(bytes.length) + 100n);
    expect(await openError(bytes)).toBe("Invalid file offset");
  });

  it("refuses a chunk length beyond the file without reading or allocating it", async () => {
    const bytes = await recording(twoFrames);
    const readable = blobReadable(new Blob([bytes]));
    const [chunk] = (await McapIndexedReader.Initialize({ readable })).chunkIndexes;
    // Find the chunk index's (start, length) pair in the summary and make the length a terabyte.
    const pair = new Uint8Array(16);
    setU64(pair, 0, chunk.chunkStartOffset);
    setU64(pair, 8, chunk.chunkLength);
    const summaryStart = Number(new DataView(bytes.buffer).getBigUint64(bytes.length - FOOTER_SUMMARY_START, true));
    let at = summaryStart;
    while (!pair.every((byte, i) => bytes[at + i] === byte)) at++;
    setU64(bytes, at + 8, 1n << 40n);
    new DataView(bytes.buffer).setUint32(bytes.length - FOOTER_CRC, 0, true); // no summary CRC: the length itself must be caught
    const counter: ReadCounter = { bytesRead: 0, largestRead: 0 };
    await expect(new RecordingReader().open(new Blob([bytes]), () => {}, counter)).rejects.toThrow("Invalid file offset");
    expect(counter.largestRead).toBeLessThan(bytes.length);
  });

  it("refuses a compressed chunk by name", async () => {
    const w = await fixture();
    const { McapWriter } = await import("@mcap/core");
    const writer = new McapWriter({
      writable: w.writable,
      compressChunk: (data) => ({ compression: "lz4", compressedData: data }),
    });
    await writer.start({ profile: "", library: "x" });
    const schemaId = await writer.registerSchema({ name: "vorlix.stereo.v1.FrameSet", encoding: "protobuf", data: DESCRIPTOR_SET });
    const channelId = await writer.registerChannel({ topic: FRAME_SETS_TOPIC, schemaId, messageEncoding: "protobuf", metadata: new Map() });
    await writer.addMessage({ channelId, sequence: 0, publishTime: T, logTime: T, data: new Uint8Array() });
    await writer.end();
    expect(await openError(w.writable.bytes())).toBe("Compressed chunks are not supported (lz4)");
  });
});

describe("decoding a frame", () => {
  it("gives the depth samples and the JPEG files exactly as written, in stream order", async () => {
    const reader = new RecordingReader();
    await reader.open(new Blob([await recording(twoFrames)]));
    const frame = await reader.frame(1);
    expect(frame.id).toBe("2");
    expect(frame.images.map(({ stream, width, height, step }) => [stream, width, height, step])).toEqual([
      [1, 4, 2, 8],
      [2, 0, 0, 0],
      [3, 0, 0, 0],
    ]);
    expect(frame.images[0].bytes).toEqual(depthRamp(4, 2));
    expect(frame.images[2].bytes).toEqual(fakeJpeg(2));
    // Each image owns its buffer, so transferring it takes nothing else along.
    expect(frame.images[0].bytes.buffer.byteLength).toBe(16);
  });

  it("refuses a request before any recording is open", async () => {
    await expect(new RecordingReader().frame(0)).rejects.toThrow("No recording is open");
  });

  it.each([2, -1, 0.5, Number.NaN])("refuses position %s outside the recording", async (position) => {
    expect(await frameError(await recording(twoFrames), position)).toBe("Frame is outside the recording");
  });

  const depth = (width: number, height: number, step: number, length: number) => async (w: FixtureWriter, c: Channels) => {
    await w.depth(c.images[1], { width, height, step, data: new Uint8Array(length) }, T);
    await w.jpeg(c.images[2], fakeJpeg(1), T);
    await w.jpeg(c.images[3], fakeJpeg(2), T);
    await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n }, T);
  };
  const jpeg = (data: Uint8Array) => async (w: FixtureWriter, c: Channels) => {
    await w.depth(c.images[1], { width: 4, height: 2 }, T);
    await w.jpeg(c.images[2], data, T);
    await w.jpeg(c.images[3], fakeJpeg(2), T);
    await w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n }, T);
  };
  const images: [string, string, (w: FixtureWriter, c: Channels) => Promise<void>][] = [
    ["a step below twice the width", "Invalid depth dimensions or payload length", depth(4, 2, 7, 14)],
    ["a step past twice the width plus 65,536", "Invalid depth dimensions or payload length", depth(4, 1, 8 + 65_537, 8 + 65_537)],
    ["a payload one byte short", "Invalid depth dimensions or payload length", depth(4, 2, 8, 15)],
    ["a payload one byte long", "Invalid depth dimensions or payload length", depth(4, 2, 8, 17)],
    ["a JPEG of three bytes", "Invalid JPEG payload", jpeg(new Uint8Array([0xff, 0xd8, 0xff]))],
    ["a JPEG without its start marker", "Invalid JPEG payload", jpeg(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0]))],
  ];

  it.each(images)("refuses %s", async (_, message, build) => {
    expect(await frameError(await recording(build))).toBe(message);
  });

  it("accepts the widest step and the padded payload it implies", async () => {
    expect(await frameError(await recording(depth(4, 1, 8 + 65_536, 8 + 65_536)))).toBe("decoded");
  });

  it("refuses a frame whose image is gone from the file it indexed", async () => {
    // Two files of one layout: in the second the right picture moved to another publish time.
    const build = (rightAt: bigint) => (w: FixtureWriter, c: Channels) =>
      w
        .depth(c.images[1], { width: 4, height: 2 }, T)
        .then(() => w.jpeg(c.images[2], fakeJpeg(1), T))
        .then(() => w.jpeg(c.images[3], fakeJpeg(2), rightAt, T))
        .then(() => w.frameSet(c.frameSets, { id: 1n, deviceTimestampUs: 1n }, T));
    const before = new Blob([await recording(build(T))]);
    const after = new Blob([await recording(build(T + 1n))]);
    let current = before;
    const file = { size: before.size, slice: (start?: number, end?: number) => current.slice(start, end) };
    const reader = new RecordingReader();
    await reader.open(file);
    current = after;
    await expect(reader.frame(0)).rejects.toThrow("Incomplete synchronized frame");
  });
});
