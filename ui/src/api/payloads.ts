// Readers of the two binary payloads the backend renders for the page: KVZR
// (a depth render as RGBA) and KVZP (a point cloud). Every size is checked
// against the payload's real length before anything is allocated from it.

export interface DepthRender {
  rgba: Uint8Array;
  minimumDepthMm: number;
  maximumDepthMm: number;
  autoRange: boolean;
}

export interface PointCloudFrame {
  frameSetId: string;
  pointCount: number;
  validPointCount: number;
  decimation: 1 | 2 | 4 | 8;
  positions: Float32Array;
}

export const DEPTH_RENDER_HEADER_BYTES = 16;
export const POINT_CLOUD_HEADER_BYTES = 32;
export const POINT_STRIDE_BYTES = 12;
const DEPTH_RENDER_AUTO_RANGE = 0x1;

const hostIsLittleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function view(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function hasTag(bytes: Uint8Array, tag: string): boolean {
  for (let i = 0; i < 4; i++) if (bytes[i] !== tag.charCodeAt(i)) return false;
  return true;
}

export function decodeDepthRender(bytes: Uint8Array): DepthRender {
  if (bytes.byteLength < DEPTH_RENDER_HEADER_BYTES || !hasTag(bytes, "KVZR")) {
    throw new Error("invalid depth RGBA frame header");
  }
  const header = view(bytes);
  const version = header.getUint16(4, true);
  if (version !== 1) throw new Error(`unsupported depth RGBA header version ${version}`);
  return {
    rgba: bytes.subarray(DEPTH_RENDER_HEADER_BYTES),
    autoRange: (header.getUint16(6, true) & DEPTH_RENDER_AUTO_RANGE) !== 0,
    minimumDepthMm: header.getUint32(8, true),
    maximumDepthMm: header.getUint32(12, true),
  };
}

function isDecimation(value: number): value is 1 | 2 | 4 | 8 {
  return value === 1 || value === 2 || value === 4 || value === 8;
}

export function decodePointCloud(bytes: Uint8Array): PointCloudFrame {
  if (bytes.byteLength < POINT_CLOUD_HEADER_BYTES) {
    throw new Error("Point-cloud response is shorter than its header");
  }
  const header = view(bytes);
  if (!hasTag(bytes, "KVZP") || header.getUint16(4, true) !== 1 || header.getUint16(6, true) !== POINT_CLOUD_HEADER_BYTES) {
    throw new Error("Point-cloud response has an unsupported protocol header");
  }
  const frameSetId = header.getBigUint64(8, true).toString();
  const pointCount = header.getUint32(16, true);
  const validPointCount = header.getUint32(20, true);
  const decimation = header.getUint32(24, true);
  const stride = header.getUint32(28, true);
  if (
    !isDecimation(decimation) ||
    stride !== POINT_STRIDE_BYTES ||
    validPointCount > pointCount ||
    bytes.byteLength !== POINT_CLOUD_HEADER_BYTES + pointCount * stride
  ) {
    throw new Error("Point-cloud response has invalid geometry");
  }
  const offset = bytes.byteOffset + POINT_CLOUD_HEADER_BYTES;
  const floats = pointCount * 3;
  let positions: Float32Array;
  if (hostIsLittleEndian && offset % 4 === 0) {
    positions = new Float32Array(bytes.buffer, offset, floats);
  } else {
    positions = new Float32Array(floats);
    for (let i = 0; i < floats; i++) positions[i] = header.getFloat32(POINT_CLOUD_HEADER_BYTES + i * 4, true);
  }
  return { frameSetId, pointCount, validPointCount, decimation, positions };
}
