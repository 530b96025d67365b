// Checks the committed icons: each PNG is the size its name says, and the
// Apple and Windows icon files are well-formed and hold the sizes a desktop
// asks for. Prints one line per file; exits 1 on the first wrong one.
//   node icon_sizes.mjs <icons dir>
import { readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
const failures = [];

function pngSize(bytes, what) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || signature.some((b, i) => bytes[i] !== b) || bytes.toString("latin1", 12, 16) !== "IHDR") {
    throw new Error(`${what}: not a PNG`);
  }
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// The large icns elements carry a PNG or a JPEG 2000 image (what png2icns
// writes); the latter gives its size in the header box "ihdr".
function embeddedImageSize(bytes, what) {
  if (bytes[0] === 0x89) return pngSize(bytes, what);
  const jp2 = bytes.toString("latin1", 4, 12) === "jP  \r\n\x87\n";
  const header = bytes.indexOf("ihdr", 0, "latin1");
  if (!jp2 || header < 0 || header + 12 > bytes.length) throw new Error(`${what}: neither PNG nor JPEG 2000`);
  return [bytes.readUInt32BE(header + 8), bytes.readUInt32BE(header + 4)];
}

// Sizes of the icns element types: the PNG-bearing ones are checked against
// the PNG they carry, the older bitmap ones are known by their type alone.
const icnsBitmapSizes = { is32: 16, il32: 32, ih32: 48, it32: 128 };
const icnsPngSizes = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic10: 1024, ic11: 32, ic12: 64, ic13: 256, ic14: 512 };

function icnsSizes(bytes) {
  if (bytes.toString("latin1", 0, 4) !== "icns" || bytes.readUInt32BE(4) !== bytes.length) throw new Error("icon.icns: bad header or length");
  const sizes = [];
  for (let at = 8; at < bytes.length; ) {
    const type = bytes.toString("latin1", at, at + 4);
    const length = bytes.readUInt32BE(at + 4);
    if (length < 8 || at + length > bytes.length) throw new Error(`icon.icns: element ${type} runs past the end`);
    if (type in icnsPngSizes) {
      const [w, h] = embeddedImageSize(bytes.subarray(at + 8, at + length), `icon.icns ${type}`);
      if (w !== icnsPngSizes[type] || h !== w) throw new Error(`icon.icns: ${type} holds ${w}x${h}`);
      sizes.push(w);
    } else if (type in icnsBitmapSizes) {
      sizes.push(icnsBitmapSizes[type]);
    }
    at += length;
  }
  return sizes;
}

function icoSizes(bytes) {
  if (bytes.readUInt16LE(0) !== 0 || bytes.readUInt16LE(2) !== 1) throw new Error("icon.ico: not an icon directory");
  const sizes = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) {
    const entry = 6 + 16 * i;
    const w = bytes[entry] || 256;
    const h = bytes[entry + 1] || 256;
    const length = bytes.readUInt32LE(entry + 8);
    const offset = bytes.readUInt32LE(entry + 12);
    if (w !== h || offset + length > bytes.length) throw new Error(`icon.ico: entry ${i} is ${w}x${h} or runs past the end`);
    const image = bytes.subarray(offset, offset + length);
    // An entry is either a PNG or a bitmap whose header repeats the width.
    const stored = image[0] === 0x89 ? pngSize(image, `icon.ico entry ${i}`)[0] : image.readInt32LE(4);
    if (stored !== w) throw new Error(`icon.ico: entry ${i} says ${w} but holds ${stored}`);
    sizes.push(w);
  }
  return sizes;
}

function needs(name, sizes, wanted) {
  const missing = wanted.filter((s) => !sizes.includes(s));
  if (missing.length) throw new Error(`${name}: no ${missing.join(", ")} pixel image (has ${sizes.join(", ")})`);
}

const checks = [
  ["32x32.png", (b) => { const [w, h] = pngSize(b, "32x32.png"); if (w !== 32 || h !== 32) throw new Error(`32x32.png is ${w}x${h}`); return [w]; }],
  ["128x128.png", (b) => { const [w, h] = pngSize(b, "128x128.png"); if (w !== 128 || h !== 128) throw new Error(`128x128.png is ${w}x${h}`); return [w]; }],
  // "@2x": the 128-point icon drawn for a screen of twice the density.
  ["128x128@2x.png", (b) => { const [w, h] = pngSize(b, "128x128@2x.png"); if (w !== 256 || h !== 256) throw new Error(`128x128@2x.png is ${w}x${h}`); return [w]; }],
  ["icon.icns", (b) => { const s = icnsSizes(b); needs("icon.icns", s, [16, 32, 128, 256, 512]); return s; }],
  ["icon.ico", (b) => { const s = icoSizes(b); needs("icon.ico", s, [16, 32, 48, 256]); return s; }],
];
for (const [name, check] of checks) {
  try {
    console.log(`${name}: ${check(readFileSync(join(dir, name))).join(", ")}`);
  } catch (error) {
    failures.push(error.message);
    console.log(`FAIL ${error.message}`);
  }
}
process.exit(failures.length ? 1 : 0);
