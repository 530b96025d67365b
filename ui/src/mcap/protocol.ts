// Messages between the page and the reader worker; every answer carries the
// id of the request it answers, so the page can drop stale ones.
import type { DecodedFrame, FrameEntry } from "./recording";

/**
 * A frame request may name the depth range to colour for (`maximumMm`, the worker then prepares the
 * pictures for drawing) and how many of the following frame sets to read ahead (`ahead`, while playing);
 * those come as "ahead" messages as each is ready, and the page keeps them for their turn. `held`: the
 * page has the frame already (read ahead), so only the reading ahead is asked for and nothing answers.
 * A frame given ahead and not yet arrived is not answered either: its "ahead" message is the answer.
 */
export type ReaderRequest =
  | { type: "open"; id: number; file: File }
  | { type: "frame"; id: number; position: number; maximumMm?: number; ahead?: number; held?: boolean };

/** Depth buffers (samples, colours) the page is done with, given back for the worker to fill again; unanswered. */
export interface RecycleRequest {
  type: "recycle";
  buffers: ArrayBuffer[];
}

export type WorkerMessage = ReaderRequest | RecycleRequest;

export type ReaderAnswer =
  | { type: "progress"; id: number; count: number }
  | { type: "opened"; id: number; frames: FrameEntry[] }
  | { type: "frame"; id: number; frame: DecodedFrame }
  | { type: "ahead"; id: number; position: number; frame: DecodedFrame }
  | { type: "error"; id: number; message: string };
