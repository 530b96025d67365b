// @vitest-environment node
import { DecodePool, createDecodeService, type DecodeRequest } from "./decodePool";
import { prepareFrame } from "./prepareFrame";
import { depthRamp, fakeJpeg } from "./testing/fixtureWriter";
import type { DecodedFrame } from "./recording";

// The engine's decoder at its seam: a JPEG (start marker) becomes a bitmap as wide as its third byte.
async function engineDecode(blob: Blob): Promise<ImageBitmap> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8 || bytes[2] === 0) throw new Error("The source image could not be decoded.");
  return { width: bytes[2], height: 1, close() {} } as ImageBitmap;
}

type Behaviour = "decodes" | "dies" | "cannot start";

/** A decoding worker run in this process through the real worker body; one that "dies" fails as a crashed worker does. */
class InProcessWorker {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  #behaviour: Behaviour;
  #body = createDecodeService((answer) => setTimeout(() => !this.terminated && this.onmessage?.({ data: answer })));

  constructor(behaviour: Behaviour) {
    this.#behaviour = behaviour;
  }

  postMessage(request: DecodeRequest) {
    if (this.#behaviour === "dies") setTimeout(() => this.onerror?.());
    else void this.#body(request);
  }

  terminate() {
    this.terminated = true;
  }
}

function pool(behaviour: Behaviour) {
  const started: InProcessWorker[] = [];
  const decoders = new DecodePool(() => {
    if (behaviour === "cannot start") throw new Error("no workers here");
    const worker = new InProcessWorker(behaviour);
    started.push(worker);
    return worker as unknown as Worker;
  });
  return { decoders, started };
}

const outcome = (decoding: Promise<ImageBitmap>) => decoding.then((bitmap) => bitmap.width, (error: Error) => error.message);

beforeEach(() => vi.stubGlobal("createImageBitmap", engineDecode));
afterEach(() => vi.unstubAllGlobals());

describe("decoding JPEGs on workers of their own", () => {
  const bad = new Uint8Array([0xff, 0xd8, 0, 0xff, 0xd9]);
  const cases: [string, Behaviour, Uint8Array[], (number | string)[], number, (number | string)[]][] = [
    ["two pictures at once go to two workers", "decodes", [fakeJpeg(7), fakeJpeg(9)], [7, 9], 2, [11]],
    ["a picture the engine refuses fails with its reason, the pool goes on", "decodes", [bad, fakeJpeg(9)], ["The source image could not be decoded.", 9], 2, [11]],
    ["a worker that dies fails what it held, later pictures decode on this thread", "dies", [fakeJpeg(7), fakeJpeg(9)], ["JPEG decoding worker failed", "JPEG decoding worker failed"], 2, [11]],
    ["workers that cannot start leave every picture to this thread", "cannot start", [fakeJpeg(7), bad], [7, "The source image could not be decoded."], 0, [11]],
  ];

  it.each(cases)("%s", async (_, behaviour, pictures, expected, workers, afterwards) => {
    const { decoders, started } = pool(behaviour);
    const first = await Promise.all(pictures.map((bytes) => outcome(decoders.decode(bytes.slice()))));
    expect(first).toEqual(expected);
    expect(started).toHaveLength(workers);
    const later = await Promise.all([fakeJpeg(11)].map((bytes) => outcome(decoders.decode(bytes.slice()))));
    expect(later).toEqual(afterwards);
    expect(started).toHaveLength(workers);
    expect(started.filter((worker) => worker.terminated)).toHaveLength(behaviour === "dies" ? workers : 0);
    decoders.close();
  });

  it("leaves a picture its worker failed for the page to decode, keeping the frame's bytes", async () => {
    const frame: DecodedFrame = {
      id: "1",
      deviceTimestampUs: "0",
      images: [
        { stream: 1, width: 4, height: 2, step: 8, bytes: depthRamp(4, 2) as Uint8Array<ArrayBuffer> },
        { stream: 2, width: 0, height: 0, step: 0, bytes: fakeJpeg(7) as Uint8Array<ArrayBuffer> },
        { stream: 3, width: 0, height: 0, step: 0, bytes: fakeJpeg(9) as Uint8Array<ArrayBuffer> },
      ],
    };
    for (const [behaviour, bitmaps] of [["decodes", ["2", "3"]], ["dies", []]] as const) {
      const prepared = await prepareFrame(frame, 5000, undefined, pool(behaviour).decoders);
      expect(Object.keys(prepared.bitmaps), behaviour).toEqual(bitmaps);
      expect(prepared.depthRgba?.byteLength).toBe(4 * 2 * 4);
      expect(frame.images.map((image) => image.bytes.byteLength)).toEqual([16, 6, 6]);
    }
  });
});
