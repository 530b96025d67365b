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

export function usePreview({ createWorker, surface = canvasSurface, now = () => performance.now() }: PreviewOptions) {
  const worker = useRef<Worker | undefined>(undefined);
  const requests = useRef(0);
  const canvases = useRef<Canvases>({});
  const anchor = useRef<PlaybackAnchor | undefined>(undefined);
  const shown = useRef<DecodedFrame | undefined>(undefined);
  const [fileName, setFileName] = useState("");
  const [frames, setFrames] = useState<FrameEntry[]>([]);
  const [position, setPosition] = useState(0);
  const [awaiting, setAwaiting] = useState<Awaiting | undefined>(undefined);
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

  const send = useCallback((request: { type: "open"; file: File } | { type: "frame"; position: number; maximumMm: number; ahead: number }) => {
    const id = ++requests.current;
    worker.current?.postMessage({ ...request, id } as ReaderRequest);
    return id;
  }, []);

  // Depth samples and colours the page is done with go back to the worker that made them, to be filled again.
  const recycle = useCallback((buffer: ArrayBuffer) => {
    const request: RecycleRequest = { type: "recycle", buffers: [buffer] };
    worker.current?.postMessage(request, [buffer]);
  }, []);

  const requestPosition = useCallback(
    (next: number, ahead = 0) => {
      setLoading(true);
      setPosition(next);
      send({ type: "frame", position: next, maximumMm: maximumRef.current, ahead });
    },
    [send],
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
      setAwaiting(undefined);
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
        if (worker.current !== current || answer.id !== requests.current) {
          if (answer.type === "frame") releasePrepared(answer.frame, worker.current === current ? recycle : undefined);
          return;
        }
        if (answer.type === "progress") setProgress(answer.count);
        else if (answer.type === "error") failed(`${i18n.t("mcapWeb.loadFailed")}: ${answer.message}`);
        else if (answer.type === "opened") {
          setFrames(answer.frames);
          setIndexing(false);
          requestPosition(0);
        } else {
          setLoading(false);
          setAwaiting({ frame: answer.frame, position: positionRef.current, request: answer.id });
        }
      };
      current.onerror = (event: ErrorEvent) => {
        if (worker.current !== current) return;
        event.preventDefault?.();
        failed(event.message || i18n.t("mcapWeb.loadFailed"));
      };
      send({ type: "open", file });
    },
    [createWorker, failed, recycle, requestPosition, send, surface],
  );

  useEffect(() => () => worker.current?.terminate(), []);

  // Draw when a frame arrives or the depth range changes.
  useEffect(() => {
    if (!awaiting) return;
    let cancelled = false;
    surface
      .draw(awaiting.frame, canvases.current, maximumMm, () => !cancelled && awaiting.request === requests.current, recycle)
      .then((drawn) => {
        if (!drawn || cancelled) return;
        setDrawnPosition(awaiting.position);
        // The frame drawn before is never drawn again (a redraw takes this one): its depth samples go back.
        const before = shown.current;
        shown.current = awaiting.frame;
        if (before && before !== awaiting.frame) for (const image of before.images) if (image.stream === 1) recycle(image.bytes.buffer);
      })
      .catch((reason: unknown) => {
        if (cancelled) return;
        setError(reason instanceof Error ? reason.message : String(reason));
        setPlaying(false);
      });
    return () => {
      cancelled = true;
    };
  }, [awaiting, maximumMm, recycle, surface]);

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
