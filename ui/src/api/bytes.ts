// Binary replies may arrive as an ArrayBuffer, any typed view or a plain array
// of numbers depending on how the bridge carried them; the decoders take bytes.

function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return value instanceof ArrayBuffer || Object.prototype.toString.call(value) === "[object ArrayBuffer]";
}

export function toBytes(value: unknown): Uint8Array {
  if (isArrayBuffer(value)) return new Uint8Array(value);
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value) && value.every((item) => typeof item === "number")) return Uint8Array.from(value);
  throw new Error("IPC binary response was not binary data");
}
