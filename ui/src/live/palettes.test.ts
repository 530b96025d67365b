import { palette } from "./palettes";

const entry = (bytes: Uint8Array, n: number) => Array.from(bytes.subarray(n * 4, n * 4 + 4));

describe("palettes", () => {
  it.each([
    ["turbo", 0, [122, 4, 3, 255]],
    ["turbo", 255, [48, 18, 59, 255]],
    ["viridis", 0, [253, 231, 37, 255]],
    ["viridis", 255, [68, 1, 84, 255]],
    ["magma", 0, [252, 253, 191, 255]],
    ["magma", 255, [0, 0, 4, 255]],
    // n = 100: p = 155/255, s = 3.647…, segment 3 of turbo, f = 0.647…:
    // (51 + 194 f, 219 + 13 f, 137 − 81 f) rounded.
    ["turbo", 100, [177, 227, 85, 255]],
  ] as const)("%s entry %i is %j", (map, n, expected) => {
    expect(entry(palette(map), n)).toEqual(expected);
  });

  it("hands out a fresh 1,024-byte copy on each call", () => {
    const first = palette("turbo");
    const second = palette("turbo");
    expect(first.byteLength).toBe(1024);
    expect(second).not.toBe(first);
    first.fill(0);
    expect(palette("turbo")).toEqual(second);
  });
});
