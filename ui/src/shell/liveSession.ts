// One live session of the main page: its start, the frame-set loop, the
// stream-frame loop with the depth render in flight, and its teardown.
// Everything runs on the page's one script thread; each await is a point
// where the session may have been torn down, so every step after one checks.
import type { StartLiveSessionRequest } from "../api/desktopApi";
import type { DepthRenderOptions, FrameSetMember, StreamFrame } from "../api/schemas";
import { frameStore, type StreamEntry } from "../live/frameStore";
import { paintQueue } from "../live/paintQueue";
import { dedupReporter, isQuiet } from "./notices";
import { now, sleep, type ShellApi } from "./shellApi";
import { STREAM_LEFT, STREAM_RIGHT } from "./views";

export type LiveStatus = "idle" | "starting" | "waiting" | "streaming" | "timeout" | "disconnected" | "error";

export const TIMEOUT_MS = 2000;
export const EMPTY_POLL_PAUSE_MS = 10;
export const SESSION_ID_CHECK_MS = 20;
/** A device timestamp that repeats the previous frame's. */
const REPEATED_TIMESTAMP = 2;
// The newest renders kept: the one shown, the one before it (a paint may still
// be queued with it) and the one offered to the next render.
const RENDER_BUFFERS_KEPT = 3;

/** What the statistics loop turns into rates; only the live loops count. */
export interface LiveCounters {
  pollRounds: number;
  framesPerStream: Map<number, number>;
}

export interface DepthRange {
  minMm: number;
  maxMm: number;
}

export interface LiveRunDeps {
  api: ShellApi;
  request: StartLiveSessionRequest;
  /** The streams the page draws now (visible views and the station screen). */
  wanted(): readonly number[];
  renderOptions(): { options: DepthRenderOptions; palette: Uint8Array };
  setStatus(status: LiveStatus): void;
  setSessionId(sessionId: string | undefined): void;
  setDepthRange(range: DepthRange): void;
  report(error: unknown): void;
  counters: LiveCounters;
  clock?: () => number;
}

export interface LiveRun {
  stop(): void;
}

const memberOf = (frame: StreamFrame): FrameSetMember => ({
  streamId: frame.streamId,
  formatId: frame.formatId,
  width: frame.width,
  height: frame.height,
  strideBytes: frame.strideBytes,
  mediaType: frame.mediaType,
  dataSize: frame.dataSize,
});

export function startLiveRun(deps: LiveRunDeps): LiveRun {
  const { api, request, counters } = deps;
  const clock = deps.clock ?? now;
  let active = true;
  let ended = false;
  let sessionId: string | undefined;
  let lastFrameAt = clock();
  let renderInFlight = false;
  // The buffers of the newest renders, newest last. The oldest is offered to
  // the next render once the store no longer shows it: its pages are already
  // written, and a fresh 4 MB buffer costs a page fault per 4 KiB.
  const renderBuffers: ArrayBuffer[] = [];
  let lastRange: DepthRange | null = null;
  // The stream loop's pause after a poll that brought nothing ends early when
  // the depth render in flight ends: that poll left stream 1 out only because
  // of the render, and waiting out the pause would cost every render cycle up
  // to 10 ms before the next depth frame is even asked for.
  let wakeStreamLoop: (() => void) | null = null;
  const pause = () =>
    new Promise<void>((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        wakeStreamLoop = null;
        resolve();
      };
      const timer = setTimeout(wake, EMPTY_POLL_PAUSE_MS);
      wakeStreamLoop = wake;
    });
  const running = () => active && !ended;
  const reportDeduped = dedupReporter(deps.report, clock);

  const timeoutCheck = () => {
    if (clock() - lastFrameAt > TIMEOUT_MS) deps.setStatus("timeout");
  };

  const end = (error: unknown) => {
    if (!running()) return;
    ended = true;
    if (isQuiet(error)) {
      deps.setStatus("disconnected");
    } else {
      deps.setStatus("error");
      deps.report(error);
    }
  };

  deps.setStatus("starting");
  frameStore.clearFrames();
  counters.pollRounds = 0;
  counters.framesPerStream.clear();

  const count = (streamId: number) => counters.framesPerStream.set(streamId, (counters.framesPerStream.get(streamId) ?? 0) + 1);

  async function frameSetLoop() {
    const id = await api.startLiveSession(request);
    if (!active) {
      // Torn down while starting: nobody else will stop this one, and a camera
      // left streaming answers "device is busy" to the next exposure read.
      api.stopLiveSession(id).catch(() => {});
      return;
    }
    if (ended) return;
    sessionId = id;
    deps.setSessionId(id);
    deps.setStatus("waiting");
    let after: string | undefined;
    for (;;) {
      const frameSet = await api.pollLiveFrameSet(id, after);
      if (!running()) return;
      if (!frameSet) {
        timeoutCheck();
        await sleep(EMPTY_POLL_PAUSE_MS);
        if (!running()) return;
        continue;
      }
      const streams = frameSet.members.map((member) => member.streamId);
      if (![request.primaryStreamId, STREAM_LEFT, STREAM_RIGHT].every((stream) => streams.includes(stream))) continue;
      lastFrameAt = clock();
      frameStore.publishFrameSet(frameSet);
      after = frameSet.frameSetId;
      deps.setStatus("streaming");
    }
  }

  function keepRenderBuffer(buffer: ArrayBufferLike) {
    if (!(buffer instanceof ArrayBuffer) || renderBuffers.includes(buffer)) return;
    renderBuffers.push(buffer);
    if (renderBuffers.length > RENDER_BUFFERS_KEPT) renderBuffers.shift();
  }

  /** The oldest kept buffer, once no stream in the store shows it (a pane may draw the store's entries at any time). */
  function reusableRenderBuffer(): ArrayBuffer | undefined {
    if (renderBuffers.length < RENDER_BUFFERS_KEPT) return undefined;
    const oldest = renderBuffers[0];
    for (const entry of frameStore.snapshot().streams.values()) {
      if ("rgba" in entry && entry.rgba.buffer === oldest) return undefined;
    }
    renderBuffers.shift();
    return oldest;
  }

  function startRender(id: string, frame: StreamFrame) {
    renderInFlight = true;
    // The other panes' pictures of this camera frame wait for the render, so all are painted in one update.
    const rendered = paintQueue.hold();
    const { options, palette } = deps.renderOptions();
    api
      .getLiveDepthRgba(id, frame.streamId, frame.token, options, palette, reusableRenderBuffer())
      .then(
        (render) => {
          if (!running()) return;
          const range = { minMm: render.minimumDepthMm, maxMm: render.maximumDepthMm };
          if (!lastRange || lastRange.minMm !== range.minMm || lastRange.maxMm !== range.maxMm) {
            lastRange = range;
            deps.setDepthRange(range);
          }
          lastFrameAt = clock();
          frameStore.publishStreamFrames([{ streamId: frame.streamId, frameSetId: frame.frameSetId, member: memberOf(frame), rgba: render.rgba }]);
          keepRenderBuffer(render.rgba.buffer);
          count(frame.streamId);
        },
        (error: unknown) => {
          if (running() && !isQuiet(error)) reportDeduped(error);
        },
      )
      .finally(() => {
        rendered();
        renderInFlight = false;
        wakeStreamLoop?.();
      });
  }

  async function streamFrameLoop() {
    while (sessionId === undefined) {
      await sleep(SESSION_ID_CHECK_MS);
      if (!running()) return;
    }
    const id = sessionId;
    for (;;) {
      const wanted = [...deps.wanted()];
      const asked = renderInFlight ? wanted.filter((stream) => stream !== 1) : wanted;
      let reply;
      try {
        reply = await api.pollLiveStreamFrames(id, asked, wanted);
      } catch (error) {
        if (!running()) return;
        if (isQuiet(error)) return;
        reportDeduped(error);
        await sleep(EMPTY_POLL_PAUSE_MS);
        if (!running()) return;
        continue;
      }
      if (!running()) return;
      // A poll that left stream 1 out for a render which has ended since pauses not at all.
      const depthNowAskable = asked.length !== wanted.length && !renderInFlight;
      if (!reply || reply.frames.length === 0) {
        timeoutCheck();
        if (!depthNowAskable) await pause();
        if (!running()) return;
        continue;
      }
      const used = reply.frames.filter((frame) => wanted.includes(frame.streamId) && (frame.syncFlags & REPEATED_TIMESTAMP) === 0);
      if (used.length === 0) {
        if (!depthNowAskable) await pause();
        if (!running()) return;
        continue;
      }
      const entries: StreamEntry[] = [];
      for (const frame of used) {
        if (frame.mediaType === "depth16le") {
          // Renders are never queued: a depth frame that meets one in flight is dropped.
          if (!renderInFlight) startRender(id, frame);
          continue;
        }
        entries.push({ streamId: frame.streamId, frameSetId: frame.frameSetId, member: memberOf(frame), sessionId: id, token: frame.token });
      }
      lastFrameAt = clock();
      frameStore.publishStreamFrames(entries);
      counters.pollRounds += 1;
      for (const entry of entries) count(entry.streamId);
      deps.setStatus("streaming");
    }
  }

  frameSetLoop().catch(end);
  streamFrameLoop().catch(end);

  return {
    stop() {
      active = false;
      frameStore.clearFrames();
      deps.setSessionId(undefined);
      if (sessionId !== undefined) api.stopLiveSession(sessionId).catch(() => {});
    },
  };
}
