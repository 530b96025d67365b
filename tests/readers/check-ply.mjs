// Reads a PLY file with three.js's PLYLoader (the page's own 3-D library),
// writes the vertex positions it found as little-endian float32 triples to
// the output file, and prints one JSON line {"vertices": n, "attributes": […]}
// for the C++ tests to compare with the points they wrote.
// Usage: node check-ply.mjs cloud.ply positions.bin
import { PLYLoader } from "three/addons/loaders/PLYLoader.js";
import { readFileSync, writeFileSync } from "node:fs";

function main(path, out) {
  const bytes = readFileSync(path);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const geometry = new PLYLoader().parse(buffer);
  const position = geometry.getAttribute("position");
  const vertices = position ? position.count : 0;
  const values = position ? Float32Array.from(position.array) : new Float32Array(0);
  writeFileSync(out, new Uint8Array(values.buffer, values.byteOffset, values.byteLength));
  console.log(JSON.stringify({ vertices, attributes: Object.keys(geometry.attributes).sort() }));
}

try {
  main(process.argv[2], process.argv[3]);
} catch (error) {
  console.error(String(error?.stack ?? error));
  process.exit(1);
}
