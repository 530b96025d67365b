// The reader worker's body, apart from the worker global so tests can drive
// it: one RecordingReader, each request answered under its own id, frames
// read ahead while the page plays.
import { RecordingReader } from "./RecordingReader";
import { FrameFeed } from "./frameFeed";
import { PixelBuffers, prepareFrame, releasePrepared, transferablesOf } from "./prepareFrame";
import type { ReaderAnswer, WorkerMessage } from "./protocol";

export type Post = (answer: ReaderAnswer, transfer?: Transferable[]) => void;

export function createReaderService(post: Post): (request: WorkerMessage) => Promise<void> {
  const reader = new RecordingReader();
  const pixels = new PixelBuffers();
  let latest = 0;
  const feed = new FrameFeed({
    read: (position) => reader.frame(position, (byteLength) => pixels.take(byteLength)),
    prepare: (frame, maximumMm) => prepareFrame(frame, maximumMm, pixels),
    // A frame read ahead and never answered keeps its buffers here.
    release: (frame) => {
      releasePrepared(frame, (buffer) => pixels.give(buffer));
      for (const image of frame.images) if (image.stream === 1) pixels.give(image.bytes.buffer);
    },
    give: (position, frame) => post({ type: "ahead", id: latest, position, frame }, transferablesOf(frame)),
  });
  return async (request) => {
    if (request.type === "recycle") {
      for (const buffer of request.buffers) pixels.give(buffer);
      return;
    }
    const { id } = request;
    latest = id;
    try {
      if (request.type === "open") {
        feed.reset(0);
        const frames = await reader.open(request.file, (count) => post({ type: "progress", id, count }));
        feed.reset(frames.length);
        post({ type: "opened", id, frames });
      } else {
        const frame = await feed.get(request.position, request.maximumMm, request.ahead, request.held);
        if (frame) post({ type: "frame", id, frame }, transferablesOf(frame));
      }
    } catch (error) {
      post({ type: "error", id, message: error instanceof Error ? error.message : String(error) });
    }
  };
}
