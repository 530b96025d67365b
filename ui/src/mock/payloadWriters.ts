// Writers of the KVZR and KVZP payloads, kept apart from the page's readers so
// tests can build payloads without trusting the code they test.

export function writeDepthRender(rgba: Uint8Array, minimumDepthMm: number, maximumDepthMm: number, autoRange: boolean) {
  const bytes = new Uint8Array(16 + rgba.byteLength);
  const view = new DataView(bytes.buffer);
  bytes.set([0x4b, 0x56, 0x5a, 0x52]);
  view.setUint16(4, 1, true);
  view.setUint16(6, autoRange ? 1 : 0, true);
  view.setUint32(8, minimumDepthMm, true);
  view.setUint32(12, maximumDepthMm, true);
  bytes.set(rgba, 16);
  return bytes;
}

export interface PointCloudHeader {
  frameSetId: bigint;
  pointCount: number;
  validPointCount: number;
  decimation: number;
  stride?: number;
  version?: number;
  headerSize?: number;
}

export function writePointCloud(header: PointCloudHeader, positions: ArrayLike<number>): Uint8Array {
  const bytes = new Uint8Array(32 + positions.length * 4);
  const view = new DataView(bytes.buffer);
  bytes.set([0x4b, 0x56, 0x5a, 0x50]);
  view.setUint16(4, header.version ?? 1, true);
  view.setUint16(6, header.headerSize ?? 32, true);
  view.setBigUint64(8, header.frameSetId, true);
  view.setUint32(16, header.pointCount, true);
  view.setUint32(20, header.validPointCount, true);
  view.setUint32(24, header.decimation, true);
  view.setUint32(28, header.stride ?? 12, true);
  for (let i = 0; i < positions.length; i++) view.setFloat32(32 + i * 4, positions[i], true);
  return bytes;
}
