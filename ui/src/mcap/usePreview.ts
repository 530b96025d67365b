// The preview's state: one reader worker per opened file, requests numbered so
// only the newest answer counts, the frame awaiting drawing, and playback
// anchored to device timestamps.
import { useCallback, useEffect, useRef, useState } from "react";
import { i18n } from "../i18n/i18n";
import type { ReaderAnswer, ReaderRequest, RecycleRequest } from "./protocol";
import type { DecodedFrame, FrameEntry } from "./recording";
import { playbackWaitMs, type PlaybackAnchor } from "./timing";
import { clearCanvases, drawFrame, type Canvases, type DrawFrame } from "./drawFrame";
import { releasePrepared } from "./prepareFrame";
import { decodeEarly, dropEarly } from "./pagePicture";
import { MOST_AHEAD } from "./frameFeed";

/** Frame sets the worker reads ahead while playing, so each is ready when its time comes. */
const PLAYBACK_AHEAD = 3;

export interface PreviewSurface {
  draw: DrawFrame;
  clear: (canvases: Canvases) => void;
}

export const canvasSurface: PreviewSurface = { draw: drawFrame, clear: clearCanvases };

export interface PreviewOptions {
  createWorker: () => Worker;
  surface?: PreviewSurface;
  now?: () => number;
}

interface Awaiting {
  frame: DecodedFrame;
  position: number;
  request: number;
}

/** The frames a playing request asked the worker to read ahead: positions `from` to `to`, coloured for `maximumMm`. */
interface AheadWindow {
  from: number;
  to: number;
  maximumMm: number;
}

export function usePreview({ createWorker, surface = canvasSurface, now = () => performance.now() }: PreviewOptions) {
  const worker = useRef<Worker | undefined>(undefined);
  const requests = useRef(0);
  // The position of the newest frame request: its answer may come before the page has rendered that position.
  const requestedPosition = useRef(0);
  // The newest request whose frame has come (from the worker's answer, or read ahead): a later answer to it is not drawn again.
  const answered = useRef(0);
  // Frames the worker read ahead while playing, by position, each kept until its turn.
  const held = useRef(new Map<number, DecodedFrame>());
  const aheadWindow = useRef<AheadWindow | undefined>(undefined);
  const canvases = useRef<Canvases>({});
  const anchor = useRef<PlaybackAnchor | undefined>(undefined);
  const shown = useRef<DecodedFrame | undefined>(undefined);
  // The frame of the newest answer, drawn as it comes and again when the depth range changes.
  const awaiting = useRef<Awaiting | undefined>(undefined);
  const drawing = useRef(0);
  const [fileName, setFileName] = useState("");
  const [frames, setFrames] = useState<FrameEntry[]>([]);
  const [position, setPosition] = useState(0);
  const [indexing, setIndexing] = useState(false);
  const [progress, setProgress] = useState(0);
  const [loading, setLoading] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeedState] = useState(1);
  const [error, setError] = useState("");
  const [maximumMm, setMaximumMm] = useState(5000);
  const [drawnPosition, setDrawnPosition] = useState(-1);
  const framesRef = useRef(frames);
  framesRef.current = frames;
  const positionRef = useRef(position);
  positionRef.current = position;

  const maximumRef = useRef(maximumMm);
  maximumRef.current = maximumMm;

  const send = useCallback((request: { type: "open"; file: File } | { type: "frame"; position: number; maximumMm: number; ahead: number; held: boolean }) => {
    const id = ++requests.current;
    if (request.type === "frame") requestedPosition.current = request.position;
    worker.current?.postMessage({ ...request, id } as ReaderRequest);
    return id;
  }, []);

  // Depth samples and colours the page is done with go back to the worker that made them, to be filled again.
  const recycle = useCallback((buffer: ArrayBuffer) => {
    const request: RecycleRequest = { type: "recycle", buffers: [buffer] };
    worker.current?.postMessage(request, [buffer]);
  }, []);

  /** A frame that will never be drawn: its bitmaps closed, its depth buffers back to the worker. */
  const letGo = useCallback(
    (frame: DecodedFrame) => {
      releasePrepared(frame, recycle);
      dropEarly(frame);
      for (const image of frame.images) if (image.stream === 1) recycle(image.bytes.buffer);
    },
    [recycle],
  );

  const letGoHeld = useCallback(
    (keep: (position: number, frame: DecodedFrame) => boolean = () => false) => {
      for (const [at, frame] of held.current) {
        if (keep(at, frame)) continue;
        held.current.delete(at);
        letGo(frame);
      }
    },
    [letGo],
  );

  const draw = useCallback(
    (item: Awaiting) => {
      const turn = ++drawing.current;
      // Only the newest draw of the newest request reaches the canvases: a stale frame never overwrites a newer one.
      const stillWanted = () => turn === drawing.current && item.request === requests.current;
      surface
        .draw(item.frame, canvases.current, maximumRef.current, stillWanted, recycle)
        .then((drawn) => {
          if (!drawn || turn !== drawing.current) return;
          setDrawnPosition(item.position);
          // The frame drawn before is never drawn again (a redraw takes this one): its depth samples go back.
          const before = shown.current;
          shown.current = item.frame;
          if (before && before !== item.frame) for (const image of before.images) if (image.stream === 1) recycle(image.bytes.buffer);
        })
        .catch((reason: unknown) => {
          // The user (or playback) may have asked for another frame meanwhile:
          // a frame nobody waits for any more is no error to show.
          if (!stillWanted()) return;
          setError(reason instanceof Error ? reason.message : String(reason));
          setPlaying(false);
        });
    },
    [recycle, surface],
  );

  /** The newest request's frame has come: drawn at once, not after the page's next render. */
  const arrived = useCallback(
    (frame: DecodedFrame, request: number) => {
      answered.current = request;
      setLoading(false);
      awaiting.current = { frame, position: requestedPosition.current, request };
      draw(awaiting.current);
    },
    [draw],
  );

  const requestPosition = useCallback(
    (next: number, ahead = 0) => {
      setLoading(true);
      setPosition(next);
      const range = maximumRef.current;
      const to = next + Math.min(ahead, MOST_AHEAD);
      // Frames read ahead stay only while playing on through them in the same depth range; the one asked for is taken.
      const ready = held.current.get(next);
      const fits = ready?.prepared?.maximumMm === range;
      if (fits) held.current.delete(next);
      letGoHeld((at, frame) => ahead > 0 && at > next && at <= to && frame.prepared?.maximumMm === range);
      aheadWindow.current = ahead > 0 ? { from: next + 1, to, maximumMm: range } : undefined;
      const id = send({ type: "frame", position: next, maximumMm: range, ahead, held: fits });
      if (ready && fits) arrived(ready, id);
    },
    [arrived, letGo, letGoHeld, send],
  );

  /** A frame the worker read ahead: the one the page waits for, one to keep for its turn, or one nobody wants any more. */
  const tookAhead = useCallback(
    (position: number, frame: DecodedFrame) => {
      const window = aheadWindow.current;
      const fits = window !== undefined && frame.prepared?.maximumMm === window.maximumMm;
      if (fits && position === requestedPosition.current && answered.current !== requests.current) {
        arrived(frame, requests.current);
      } else if (fits && position >= window.from && position <= window.to) {
        const before = held.current.get(position);
        if (before) letGo(before);
        held.current.set(position, frame);
        // Its pictures decode while it waits for its turn.
        decodeEarly(frame);
      } else {
        letGo(frame);
      }
    },
    [arrived, letGo],
  );

  const failed = useCallback((message: string) => {
    setError(message);
    setIndexing(false);
    setLoading(false);
    setPlaying(false);
  }, []);

  const open = useCallback(
    (file: File) => {
      worker.current?.terminate();
      setPlaying(false);
      awaiting.current = undefined;
      ++drawing.current;
      // The old worker is gone: what it read ahead only frees its bitmaps.
      for (const frame of held.current.values()) {
        releasePrepared(frame);
        dropEarly(frame);
      }
      held.current.clear();
      aheadWindow.current = undefined;
      setFrames([]);
      setPosition(0);
      setError("");
      setProgress(0);
      setLoading(false);
      setIndexing(true);
      setDrawnPosition(-1);
      surface.clear(canvases.current);
      shown.current = undefined;
      setFileName(file.name);

      const current = createWorker();
      worker.current = current;
      current.onmessage = (event: MessageEvent<ReaderAnswer>) => {
        const answer = event.data;
        if (worker.current !== current) {
          if (answer.type === "frame" || answer.type === "ahead") releasePrepared(answer.frame);
          return;
        }
        if (answer.type === "ahead") {
          tookAhead(answer.position, answer.frame);
          return;
        }
        if (answer.id !== requests.current || (answer.type === "frame" && answered.current === answer.id)) {
          if (answer.type === "frame") letGo(answer.frame);
          return;
        }
        if (answer.type === "progress") setProgress(answer.count);
        else if (answer.type === "error") failed(`${i18n.t("mcapWeb.loadFailed")}: ${answer.message}`);
        else if (answer.type === "opened") {
          setFrames(answer.frames);
          setIndexing(false);
          requestPosition(0);
        } else {
          arrived(answer.frame, answer.id);
        }
      };
      current.onerror = (event: ErrorEvent) => {
        if (worker.current !== current) return;
        event.preventDefault?.();
        failed(event.message || i18n.t("mcapWeb.loadFailed"));
      };
      send({ type: "open", file });
    },
    [arrived, createWorker, failed, letGo, requestPosition, send, surface, tookAhead],
  );

  useEffect(() => () => worker.current?.terminate(), []);

  // A new depth range redraws the frame shown (or on its way) in it.
  const drawnRange = useRef(maximumMm);
  useEffect(() => {
    if (drawnRange.current === maximumMm) return;
    drawnRange.current = maximumMm;
    if (awaiting.current) draw(awaiting.current);
  }, [draw, maximumMm]);

  const anchorAt = useCallback(
    (at: number) => {
      const frame = framesRef.current[at];
      anchor.current = frame ? { pageTimeMs: now(), deviceTimestampUs: frame.deviceTimestampUs } : undefined;
    },
    [now],
  );

  // While playing: once the current frame is drawn, ask for the next one at its recorded time.
  useEffect(() => {
    if (!playing || loading || drawnPosition !== position || !anchor.current) return;
    const next = position + 1;
    if (next >= frames.length) {
      setPlaying(false);
      return;
    }
    const timer = setTimeout(() => requestPosition(next, PLAYBACK_AHEAD), playbackWaitMs(anchor.current, frames[next], speed, now()));
    return () => clearTimeout(timer);
  }, [playing, loading, drawnPosition, position, frames, speed, now, requestPosition]);

  const play = useCallback(() => {
    const last = framesRef.current.length - 1;
    const start = positionRef.current >= last ? 0 : positionRef.current;
    anchorAt(start);
    setPlaying(true);
    if (start !== positionRef.current) requestPosition(start, PLAYBACK_AHEAD);
  }, [anchorAt, requestPosition]);

  const stopAndGo = useCallback(
    (next: number) => {
      setPlaying(false);
      requestPosition(next);
    },
    [requestPosition],
  );

  const setSpeed = useCallback(
    (next: number) => {
      setSpeedState(next);
      anchorAt(positionRef.current);
    },
    [anchorAt],
  );

  return {
    canvases,
    fileName,
    frames,
    position,
    indexing,
    progress,
    loading,
    playing,
    speed,
    error,
    maximumMm,
    open,
    play,
    pause: () => setPlaying(false),
    previous: () => stopAndGo(positionRef.current - 1),
    next: () => stopAndGo(positionRef.current + 1),
    seek: stopAndGo,
    setSpeed,
    setMaximumMm,
  };
}

export type Preview = ReturnType<typeof usePreview>;
