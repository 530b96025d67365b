// The reader worker's body, apart from the worker global so tests can drive
// it: one RecordingReader, each request answered under its own id.
import { RecordingReader } from "./RecordingReader";
import type { ReaderAnswer, ReaderRequest } from "./protocol";

export type Post = (answer: ReaderAnswer, transfer?: Transferable[]) => void;

export function createReaderService(post: Post): (request: ReaderRequest) => Promise<void> {
  const reader = new RecordingReader();
  return async (request) => {
    const { id } = request;
    try {
      if (request.type === "open") {
        const frames = await reader.open(request.file, (count) => post({ type: "progress", id, count }));
        post({ type: "opened", id, frames });
      } else {
        const frame = await reader.frame(request.position);
        post({ type: "frame", id, frame }, frame.images.map((image) => image.bytes.buffer));
      }
    } catch (error) {
      post({ type: "error", id, message: error instanceof Error ? error.message : String(error) });
    }
  };
}
