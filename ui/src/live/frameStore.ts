// The newest live frames of the page. Only the shell's live loops write here;
// panes and the point-cloud view read. Every change replaces the snapshot, so
// readers compare by identity and redraw only when what they read changed.
import { useSyncExternalStore } from "react";
import type { FrameSetMember, LiveFrameSet } from "../api/schemas";

export type StreamEntry =
  | { streamId: number; frameSetId: string; member: FrameSetMember; rgba: Uint8Array }
  | { streamId: number; frameSetId: string; member: FrameSetMember; sessionId: string; token: string };

export interface FrameSnapshot {
  frameSet: LiveFrameSet | null;
  streams: ReadonlyMap<number, StreamEntry>;
}

const EMPTY: FrameSnapshot = Object.freeze({ frameSet: null, streams: new Map() });

let snapshot: FrameSnapshot = EMPTY;
const subscribers = new Set<() => void>();

function replace(next: FrameSnapshot): void {
  snapshot = next;
  for (const subscriber of [...subscribers]) subscriber();
}

const holdsAnything = (value: FrameSnapshot) => value.frameSet !== null || value.streams.size > 0;

export const frameStore = {
  publishStreamFrames(entries: readonly StreamEntry[]): void {
    if (entries.length === 0) return;
    const streams = new Map(snapshot.streams);
    for (const entry of entries) streams.set(entry.streamId, entry);
    replace({ frameSet: snapshot.frameSet, streams });
  },

  publishFrameSet(frameSet: LiveFrameSet): void {
    replace({ frameSet, streams: snapshot.streams });
  },

  clearFrames(): void {
    if (holdsAnything(snapshot)) replace(EMPTY);
  },

  retainStreams(keep: ReadonlySet<number>): void {
    const streams = new Map([...snapshot.streams].filter(([streamId]) => keep.has(streamId)));
    if (streams.size !== snapshot.streams.size) replace({ frameSet: snapshot.frameSet, streams });
  },

  subscribe(callback: () => void): () => void {
    subscribers.add(callback);
    return () => void subscribers.delete(callback);
  },

  snapshot: (): FrameSnapshot => snapshot,
  hasFrames: (): boolean => holdsAnything(snapshot),
  stream: (streamId: number): StreamEntry | undefined => snapshot.streams.get(streamId),
  sessionId: (): string | null => snapshot.frameSet?.sessionId ?? null,
  frameSet: (): LiveFrameSet | null => snapshot.frameSet,

  /** A stream's member of the newest frame set, offered only while the stream has no entry of its own. */
  frameSetMember(streamId: number): FrameSetMember | undefined {
    if (snapshot.streams.has(streamId)) return undefined;
    return snapshot.frameSet?.members.find((member) => member.streamId === streamId);
  },
};

/** Reads the store in a view; the view redraws when the selected value changes. */
export function useFrameStore<T>(select: (value: FrameSnapshot) => T): T {
  return useSyncExternalStore(frameStore.subscribe, () => select(frameStore.snapshot()));
}
