// Which road large live payloads (depth renders, point clouds) take to the page.
//
// Byte replies of commands travel through shared memory where the view's page
// extension is loaded, about ten times faster than a custom-scheme body (which
// WebKit hands over 8 KiB at a time): fast enough for 30 renders a second.
// Without shared memory the scheme is faster than base64 replies, so it comes
// next; the plain command is the last resort. JPEG frames keep the scheme
// through <img> either way.
import { pageBridge } from "./bridge";

export type LiveRoad = "command" | "scheme";

let asked: { sessionId: string; road: Promise<LiveRoad> } | null = null;

async function chooseRoad(): Promise<LiveRoad> {
  const bridge = pageBridge();
  if (!bridge) return "command";
  try {
    if ((await bridge.byteReplyTransport?.())?.sharedMemory === true) return "command";
  } catch {
    // A view that cannot answer does not share memory.
  }
  return typeof bridge.fileSourceUrl === "function" ? "scheme" : "command";
}

/**
 * The road for a live session, asked once per session id: the answer changes
 * only when the web process restarts, and that ends the session too.
 */
export function liveRoad(sessionId: string): Promise<LiveRoad> {
  if (asked?.sessionId !== sessionId) asked = { sessionId, road: chooseRoad() };
  return asked.road;
}

/** Forgets the cached answer (tests switch bridges between cases). */
export function forgetLiveRoad(): void {
  asked = null;
}
