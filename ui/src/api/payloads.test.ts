import fc from "fast-check";
import { decodeDepthRender, decodePointCloud } from "./payloads";
import { writeDepthRender, writePointCloud } from "../mock/payloadWriters";

const cloud = (overrides: Partial<Parameters<typeof writePointCloud>[0]> = {}, positions: number[] = [0.1, 0.2, 1.5]) =>
  writePointCloud({ frameSetId: 1234n, pointCount: positions.length / 3, validPointCount: 1, decimation: 2, ...overrides }, positions);

describe("KVZR depth render", () => {
  it("reads range, flags and the pixels after the header", () => {
    const render = decodeDepthRender(writeDepthRender(Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]), 250, 4100, true));
    expect(render).toMatchObject({ minimumDepthMm: 250, maximumDepthMm: 4100, autoRange: true });
    expect(Array.from(render.rgba)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(decodeDepthRender(writeDepthRender(new Uint8Array(), 0, 0, false)).autoRange).toBe(false);
  });

  it("yields an empty picture for a header-only payload", () => {
    expect(decodeDepthRender(writeDepthRender(new Uint8Array(), 1, 2, false)).rgba.byteLength).toBe(0);
  });

  it.each([
    ["15 bytes", writeDepthRender(new Uint8Array(), 1, 2, false).subarray(0, 15), "invalid depth RGBA frame header"],
    ["another tag", Uint8Array.from([...new TextEncoder().encode("KVZP"), 1, 0, 0, 0, ...new Array(8).fill(0)]), "invalid depth RGBA frame header"],
    ["version 2", (() => { const b = writeDepthRender(new Uint8Array(4), 1, 2, false); b[4] = 2; return b; })(), "unsupported depth RGBA header version 2"],
    ["version 0", (() => { const b = writeDepthRender(new Uint8Array(4), 1, 2, false); b[4] = 0; return b; })(), "unsupported depth RGBA header version 0"],
  ])("refuses %s", (_name, bytes, message) => {
    expect(() => decodeDepthRender(bytes)).toThrow(new Error(message));
  });

  it("reads a payload that starts inside a larger buffer", () => {
    const payload = writeDepthRender(Uint8Array.from([9, 9, 9, 9]), 7, 8, true);
    const framed = new Uint8Array(payload.byteLength + 3);
    framed.set(payload, 3);
    expect(decodeDepthRender(framed.subarray(3))).toMatchObject({ minimumDepthMm: 7, maximumDepthMm: 8 });
  });
});

describe("KVZP point cloud", () => {
  it("reads header fields, a 64-bit frame-set id and the positions", () => {
    const frame = decodePointCloud(cloud({ frameSetId: 18446744073709551615n }));
    expect(frame).toMatchObject({ frameSetId: "18446744073709551615", pointCount: 1, validPointCount: 1, decimation: 2 });
    expect(Array.from(frame.positions)).toEqual([Math.fround(0.1), Math.fround(0.2), 1.5]);
  });

  it("accepts an empty cloud of exactly 32 bytes", () => {
    const frame = decodePointCloud(cloud({ validPointCount: 0 }, []));
    expect(frame.pointCount).toBe(0);
    expect(frame.positions).toHaveLength(0);
  });

  it("copies positions that do not start on a 4-byte boundary", () => {
    const payload = cloud();
    const shifted = new Uint8Array(payload.byteLength + 1);
    shifted.set(payload, 1);
    expect(Array.from(decodePointCloud(shifted.subarray(1)).positions)).toEqual([Math.fround(0.1), Math.fround(0.2), 1.5]);
  });

  const withByte = (offset: number, value: number) => {
    const bytes = cloud();
    bytes[offset] = value;
    return bytes;
  };
  const SHORT = "Point-cloud response is shorter than its header";
  const HEADER = "Point-cloud response has an unsupported protocol header";
  const GEOMETRY = "Point-cloud response has invalid geometry";

  it.each([
    ["31 bytes", cloud().subarray(0, 31), SHORT],
    ["empty", new Uint8Array(), SHORT],
    ["another tag", withByte(3, 0x52), HEADER],
    ["version 2", withByte(4, 2), HEADER],
    ["header size 40", withByte(6, 40), HEADER],
    ["decimation 3", cloud({ decimation: 3 }), GEOMETRY],
    ["decimation 0", cloud({ decimation: 0 }), GEOMETRY],
    ["stride 16", cloud({ stride: 16 }), GEOMETRY],
    ["more valid than total points", cloud({ validPointCount: 2 }), GEOMETRY],
    ["one byte too long", Uint8Array.from([...cloud(), 0]), GEOMETRY],
    ["one byte too short", cloud().subarray(0, 32 + 11), GEOMETRY],
    ["a point count far beyond the payload", cloud({ pointCount: 0xffffffff }), GEOMETRY],
  ])("refuses %s", (_name, bytes, message) => {
    expect(() => decodePointCloud(bytes)).toThrow(new Error(message));
  });
});

describe("payload readers on arbitrary bytes", () => {
  const depthErrors = /^(invalid depth RGBA frame header|unsupported depth RGBA header version \d+)$/;
  const cloudErrors =
    /^Point-cloud response (is shorter than its header|has an unsupported protocol header|has invalid geometry)$/;

  const outcome = (decode: () => unknown, allowed: RegExp) => {
    try {
      decode();
    } catch (error) {
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toMatch(allowed);
    }
  };

  it("never fail with anything but their own errors", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 128 }), (bytes) => {
        outcome(() => decodeDepthRender(bytes), depthErrors);
        outcome(() => decodePointCloud(bytes), cloudErrors);
      }),
      { numRuns: 2000 },
    );
  });

  it("never fail with anything but their own errors for headers that are almost right", () => {
    const header = fc.record({
      frameSetId: fc.bigInt({ min: 0n, max: 2n ** 64n - 1n }),
      pointCount: fc.oneof(fc.integer({ min: 0, max: 6 }), fc.nat({ max: 0xffffffff })),
      validPointCount: fc.integer({ min: 0, max: 8 }),
      decimation: fc.constantFrom(0, 1, 2, 3, 4, 8, 16),
      stride: fc.constantFrom(12, 12, 0, 16),
      version: fc.constantFrom(1, 1, 2),
      headerSize: fc.constantFrom(32, 32, 16),
    });
    fc.assert(
      fc.property(header, fc.array(fc.float(), { maxLength: 18 }), fc.integer({ min: -3, max: 3 }), (h, positions, cut) => {
        const bytes = writePointCloud(h, positions);
        const payload = cut < 0 ? bytes.subarray(0, Math.max(0, bytes.byteLength + cut)) : Uint8Array.from([...bytes, ...new Array(cut).fill(0)]);
        outcome(() => {
          const frame = decodePointCloud(payload);
          expect(frame.positions.length).toBe(frame.pointCount * 3);
          expect(payload.byteLength).toBe(32 + frame.pointCount * 12);
        }, cloudErrors);
      }),
      { numRuns: 2000 },
    );
  });
});
