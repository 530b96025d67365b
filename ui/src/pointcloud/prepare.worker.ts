// Point-cloud preparation off the page's script thread. The positions arrive
// in a transferred buffer and go back in the same buffer, so nothing is copied.
import { preparePositions, type PrepareMessage, type PrepareReply } from "./prepare";

self.onmessage = (event: MessageEvent<PrepareMessage>) => {
  const { id, buffer, byteOffset, length } = event.data;
  let reply: PrepareReply;
  try {
    const prepared = preparePositions(new Float32Array(buffer, byteOffset, length));
    reply = { type: "prepared", id, buffer, byteOffset, length: prepared.positions.length, bounds: prepared.bounds };
  } catch (error) {
    reply = { type: "error", id, error: error instanceof Error ? error.message : String(error) };
  }
  (self as unknown as Worker).postMessage(reply, reply.type === "prepared" ? [buffer] : []);
};
