// Decodes PNG files with fast-png, a decoder written entirely in JavaScript,
// so the C++ tests check our encoder's output without libpng.
// Usage: node read-png.mjs file.png [file.png ...]
// Prints one JSON array, one object per file:
//   {"width", "height", "depth", "channels", "samples": [...]}
// samples in row order, channel-interleaved, 16-bit values unscaled.
import { decode } from "fast-png";
import { readFileSync } from "node:fs";

const pictures = process.argv.slice(2).map((path) => {
  const png = decode(readFileSync(path));
  return {
    width: png.width,
    height: png.height,
    depth: png.depth,
    channels: png.channels,
    samples: Array.from(png.data),
  };
});
console.log(JSON.stringify(pictures));
