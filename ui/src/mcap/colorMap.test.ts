import { colorizeDepth, depthColor } from "./colorMap";

describe("the depth colour map", () => {
  it.each([
    ["0 (no depth)", 0, [0, 0, 0]],
    ["the minimum", 200, [255, 0, 0]],
    ["below the minimum", 150, [255, 0, 0]],
    ["a quarter of the way", 1400, [255, 255, 0]],
    ["an eighth of the way", 800, [255, 128, 0]],
    ["half-way", 2600, [0, 255, 0]],
    ["three quarters", 3800, [0, 255, 255]],
    ["the maximum", 5000, [0, 0, 255]],
    ["beyond the maximum", 65535, [0, 0, 255]],
  ] as const)("draws %s as its colour", (_, sample, rgb) => {
    expect(depthColor(sample, 200, 5000)).toEqual(rgb);
  });

  it("colours every pixel of a padded depth image, opaque", () => {
    const width = 3;
    const step = 8; // one padding sample per row
    const bytes = new Uint8Array(step * 2);
    const view = new DataView(bytes.buffer);
    [200, 0, 2000, 0xffff].forEach((sample, i) => view.setUint16(i * 2, sample, true));
    view.setUint16(step, 1100, true);
    const rgba = colorizeDepth({ stream: 1, width, height: 2, step, bytes }, 200, 2000);
    expect(Array.from(rgba.subarray(0, 12))).toEqual([255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255]);
    expect(Array.from(rgba.subarray(12, 16))).toEqual([0, 255, 0, 255]);
    expect(rgba.length).toBe(width * 2 * 4);
    // Samples at an odd byte offset cannot be read as 16-bit words in place; the colours are the same.
    const odd = new Uint8Array(bytes.length + 1).subarray(1);
    odd.set(bytes);
    expect(colorizeDepth({ stream: 1, width, height: 2, step, bytes: odd }, 200, 2000)).toEqual(rgba);
  });

  it("needs a maximum above the minimum", () => {
    const image = { stream: 1 as const, width: 1, height: 1, step: 2, bytes: new Uint8Array(2) };
    expect(() => colorizeDepth(image, 200, 200)).toThrow("Maximum depth must exceed minimum depth");
  });
});
