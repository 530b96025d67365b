// Hands each newly published frame set to the cloud scheduler the moment the
// live loops publish it, outside the view's render cycle: the backend answers
// only for its newest set, so a request that waits for a render is often
// answered "replaced".
import { frameStore } from "../live/frameStore";
import type { CloudScheduler, SchedulerInput } from "./scheduler";

export interface FeedInput {
  rendererReady: boolean;
  settings: SchedulerInput["settings"];
  /** Given ids win over the store's; a given frame set is not followed. */
  sessionId?: string;
  frameSetId?: string;
}

/** Updates the scheduler now and on every new frame set; returns the unsubscribe. */
export function feedFrameSets(scheduler: CloudScheduler, input: FeedInput, now: () => number): () => void {
  let known: string | undefined;
  let since = 0;
  const push = () => {
    const frameSetId = input.frameSetId ?? frameStore.frameSet()?.frameSetId ?? null;
    const sessionId = input.sessionId ?? frameStore.sessionId();
    // Stream frames are published too; only a new frame set is news here.
    const key = `${sessionId}|${frameSetId}`;
    if (key === known) return;
    known = key;
    since = now();
    scheduler.update({
      rendererReady: input.rendererReady,
      sessionId,
      frameSetId,
      frameSetSince: input.frameSetId === undefined ? since : undefined,
      settings: input.settings,
    });
  };
  push();
  return input.frameSetId === undefined ? frameStore.subscribe(push) : () => {};
}
