import { useCallback, useEffect, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { DesktopBoundaryError, toBoundaryError } from "../api/boundary";
import { desktopApi } from "../api/desktopApi";
import type { DepthSample, FrameSetMember } from "../api/schemas";
import { AccuracyTest } from "../capture/AccuracyTest";
import type { Preferences } from "../preferences/record";
import { Button, Tooltip } from "../ui";
import { clampedPixelAt, keepsRegion, menuPosition, pixelAt, regionBetween, regionOnScreen, type PixelRegion } from "./canvasGeometry";
import { frameGeometryError, GEOMETRY_DETAIL } from "./frameError";
import { frameStore, useFrameStore, type FrameSnapshot } from "./frameStore";
import { StreamPainter } from "./streamPainter";

export type StreamKind = "depth" | "pseudoColor" | "leftIr" | "rightIr";

export interface LiveCanvasProps {
  stream: StreamKind;
  streamId: number;
  member?: FrameSetMember;
  sessionId?: string;
  preferences: Preferences;
  label?: string;
  reason?: string | null;
  refused?: boolean;
  measure?: boolean;
  placeholder?: string;
  onError(error: DesktopBoundaryError): void;
  /** The summary of a finished accuracy run, for the shell's log. */
  onNotice?(summary: string): void;
  onBaselineChange?(baselineMm: number): void;
}

interface PaneError {
  code: string;
  detail: string;
}

const REPLACED = "LIVE_FRAME_SET_REPLACED";

/** One live stream drawn on a canvas, with click-to-sample and the region for the accuracy test. */
export function LiveCanvas(props: LiveCanvasProps) {
  const { stream, streamId, refused = false, measure = true, placeholder, reason, label, onError } = props;
  const { t } = useTranslation();
  // Only the member's description reaches the view: a frame of the same
  // geometry keeps the member the view holds, so frames do not render it.
  const sameMember = useRef<FrameSetMember | undefined>(undefined);
  const storeMember = useFrameStore((snapshot) => {
    const next = snapshot.streams.get(streamId)?.member ?? frameStoreMember(snapshot, streamId);
    if (!sameFields(next, sameMember.current)) sameMember.current = next;
    return sameMember.current;
  });
  const storeSession = useFrameStore((snapshot) => snapshot.frameSet?.sessionId ?? null);
  const member = refused ? undefined : (props.member ?? storeMember);
  const session = props.sessionId ?? storeSession;
  const isDepth = member?.mediaType === "depth16le";
  const measurable = measure && isDepth;

  const canvas = useRef<HTMLCanvasElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(false);
  const [paneError, setPaneError] = useState<PaneError | null>(null);
  const [readout, setReadout] = useState<DepthSample | null>(null);
  const [region, setRegion] = useState<PixelRegion | null>(null);
  const [dragRegion, setDragRegion] = useState<PixelRegion | null>(null);
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [accuracyOpen, setAccuracyOpen] = useState(false);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const reported = useRef(new Set<string>());
  const press = useRef<{ x: number; y: number; pointerId: number } | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const latest = useRef(props);
  latest.current = props;

  const report = useCallback(
    (error: DesktopBoundaryError) => {
      const key = `${session}|${streamId}|${error.detail.code}`;
      if (reported.current.has(key)) return;
      reported.current.add(key);
      errorRef.current(error);
    },
    [session, streamId],
  );

  // The view hears only of changes: drawn once, an error shown or cleared.
  const drawnNow = useRef(false);
  const errorShown = useRef<string | null>(null);
  const showDrawn = useCallback((value: boolean) => {
    if (drawnNow.current === value) return;
    drawnNow.current = value;
    setDrawn(value);
  }, []);
  const showError = useCallback((value: PaneError | null) => {
    const code = value?.code ?? null;
    if (code === errorShown.current) return;
    errorShown.current = code;
    setPaneError(value);
  }, []);
  const reportRef = useRef(report);
  reportRef.current = report;

  // One renderer per mounted canvas: a remount (strict mode runs effects
  // twice) closes the old one and makes a new one, so none is left closed.
  const painter = useRef<StreamPainter | null>(null);
  useEffect(() => {
    const created = new StreamPainter(streamId, {
      canvas: () => canvas.current,
      source: (entry) => {
        const current = latest.current;
        if (current.refused) return { member: undefined, session: null };
        return {
          member: current.member ?? entry?.member ?? frameStore.frameSetMember(streamId),
          session: current.sessionId ?? frameStore.sessionId(),
        };
      },
      drew: () => {
        showDrawn(true);
        showError(null);
      },
      geometryFailed: (failed, received) => {
        showError({ code: "LIVE_FRAME_GEOMETRY", detail: GEOMETRY_DETAIL });
        reportRef.current(frameGeometryError(failed, received));
      },
      loadsFailed: () => showError({ code: "LIVE_FRAME_FETCH_FAILED", detail: t("live.frameLoadFailed") }),
      drawFailed: (error) => errorRef.current(toBoundaryError(error instanceof Error ? error.message : error)),
    });
    painter.current = created;
    created.paint();
    return () => {
      created.close();
      if (painter.current === created) painter.current = null;
    };
    // Texts are read when a failure happens; the stream id is fixed per pane.
  }, [streamId]);

  // Forget everything drawn for another session, stream, media type or refusal.
  const identity = `${session}|${member?.streamId}|${member?.mediaType}|${refused}`;
  const firstIdentity = useRef(true);
  useEffect(() => {
    reported.current.clear();
    if (firstIdentity.current) {
      firstIdentity.current = false;
      return;
    }
    showDrawn(false);
    showError(null);
    painter.current?.forget();
  }, [identity]);

  useEffect(() => {
    setReadout(null);
  }, [session, measurable]);

  useEffect(() => {
    const visible = () => {
      if (document.visibilityState === "visible") painter.current?.redraw();
    };
    document.addEventListener("visibilitychange", visible);
    return () => document.removeEventListener("visibilitychange", visible);
  }, []);

  // The canvas's box on screen, for the region drawn over it.
  useEffect(() => {
    const target = wrap.current;
    if (!target || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const rect = canvas.current?.getBoundingClientRect();
      if (rect) setBox({ width: rect.width, height: rect.height });
    });
    observer.observe(target);
    if (canvas.current) observer.observe(canvas.current);
    return () => observer.disconnect();
  }, []);

  const sample = async (frameSetId: string, x: number, y: number, retried: boolean) => {
    if (!session) return;
    try {
      const answer = await desktopApi.sampleLiveFrameSetDepth(session, frameSetId, x, y);
      if (answer.frameSetId !== frameSetId) return;
      setReadout(answer);
    } catch (error) {
      const failure = toBoundaryError(error);
      if (failure.detail.code !== REPLACED) return onError(failure);
      // At 30 fps the store's newest id often trails the backend's by a frame:
      // one retry with the then newest id, then the click is let go.
      const newest = frameStore.frameSet()?.frameSetId;
      if (!retried && newest) await sample(newest, x, y, true);
    }
  };

  const pictureBox = () => canvas.current?.getBoundingClientRect();

  const onClick = (event: MouseEvent<HTMLCanvasElement>) => {
    if (!measurable || !member || !session) return;
    const frameSetId = frameStore.frameSet()?.frameSetId;
    const rect = pictureBox();
    if (!frameSetId || !rect) return;
    const pixel = pixelAt(event.clientX, event.clientY, rect, member.width, member.height);
    if (pixel) void sample(frameSetId, pixel.x, pixel.y, false);
  };

  const onPointerDown = (event: PointerEvent<HTMLCanvasElement>) => {
    setMenu(null);
    if (!measurable || !member || event.button !== 0) return;
    const rect = pictureBox();
    if (!rect) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    press.current = { ...clampedPixelAt(event.clientX, event.clientY, rect, member.width, member.height), pointerId: event.pointerId };
  };
  const onPointerMove = (event: PointerEvent<HTMLCanvasElement>) => {
    const start = press.current;
    const rect = pictureBox();
    if (!start || start.pointerId !== event.pointerId || !member || !rect) return;
    setDragRegion(regionBetween(start, clampedPixelAt(event.clientX, event.clientY, rect, member.width, member.height)));
  };
  const onPointerUp = (event: PointerEvent<HTMLCanvasElement>) => {
    const start = press.current;
    const rect = pictureBox();
    press.current = null;
    setDragRegion(null);
    if (!start || start.pointerId !== event.pointerId || !member || !rect) return;
    const drawnRegion = regionBetween(start, clampedPixelAt(event.clientX, event.clientY, rect, member.width, member.height));
    if (!keepsRegion(drawnRegion)) return;
    // A new region starts a new accuracy test: the old result and error go.
    setRegion(drawnRegion);
    setAccuracyOpen(false);
  };
  const onContextMenu = (event: MouseEvent<HTMLCanvasElement>) => {
    if (!region || !wrap.current) return;
    event.preventDefault();
    setMenu(menuPosition(event.clientX, event.clientY, wrap.current.getBoundingClientRect()));
  };

  const retry = () => {
    showError(null);
    reported.current.clear();
    painter.current?.redraw();
  };

  const name = label ?? t(`live.previewLabel.${stream}`);
  const shownRegion = dragRegion ?? region;
  const overlay = paneError ? (
    <div className="viewport-overlay absolute inset-0 grid place-items-center p-3">
      <div role="alert" className="viewport-chip viewport-chip--danger grid max-w-[80%] gap-2 rounded-lg px-3 py-2 text-xs">
        <strong>{t("live.frameFailed")}</strong>
        <span>{paneError.detail}</span>
        <Button size="compact" variant="secondary" onClick={retry}>
          {t("actions.retry")}
        </Button>
      </div>
    </div>
  ) : (!member || !drawn) && reason ? (
    <div className="viewport-overlay absolute inset-0 grid place-items-center p-3">
      <div className="viewport-chip grid gap-1 rounded-lg px-3 py-2 text-xs">
        <strong>{t(refused ? "live.unavailable" : "live.interrupted")}</strong>
        <span>{reason}</span>
      </div>
    </div>
  ) : !drawn ? (
    <div className="viewport-overlay absolute inset-0 grid place-items-center text-xs text-(--viewport-muted)">{placeholder ?? t("live.waiting")}</div>
  ) : null;

  const picture = refused ? null : (
    <canvas
      ref={canvas}
      aria-label={name}
      role="img"
      className="live-canvas block h-full w-full object-contain"
      onClick={onClick}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => {
        press.current = null;
        setDragRegion(null);
      }}
      onContextMenu={onContextMenu}
    />
  );

  return (
    <div ref={wrap} className="live-canvas-wrap relative h-full w-full" data-drawn={drawn}>
      {picture && measurable ? <Tooltip content={t("workspace.clickHint")}>{picture}</Tooltip> : picture}
      {shownRegion && member && box.width > 0 && (
        <div className="live-roi pointer-events-none absolute border-2 border-data-cyan" style={toStyle(regionOnScreen(shownRegion, { left: 0, top: 0, ...box }, member.width, member.height))} />
      )}
      {readout && (
        <output aria-label={t("live.distanceReadout")} className={readout.valid && readout.millimeters > 0 ? "live-readout absolute right-2 bottom-2 font-mono text-xs text-(--viewport-foreground)" : "live-readout absolute right-2 bottom-2 text-xs text-(--viewport-muted)"}>
          {readout.valid && readout.millimeters > 0 ? `${readout.millimeters} mm` : t("stream.invalid")}
        </output>
      )}
      {menu && (
        <div role="menu" className="live-context-menu absolute z-20 rounded-md border border-border bg-popover p-1 shadow-md" style={{ left: menu.left, top: menu.top }}>
          <button
            type="button"
            role="menuitem"
            className="flex h-7 w-36 cursor-pointer items-center rounded-sm px-2 text-left text-xs hover:bg-accent"
            onClick={() => {
              setAccuracyOpen(true);
              setMenu(null);
            }}
          >
            {t("live.accuracy.measure")}
          </button>
        </div>
      )}
      {region && measurable && session && (
        <AccuracyTest
          key={`${session}|${region.x},${region.y},${region.width},${region.height}`}
          sessionId={session}
          region={region}
          dialogOpen={accuracyOpen}
          onDialogClose={() => setAccuracyOpen(false)}
          baselineMm={props.preferences.accuracyBaselineMm}
          onNotice={props.onNotice}
          onBaselineChange={props.onBaselineChange}
        />
      )}
      {overlay}
    </div>
  );
}

function toStyle(rect: { left: number; top: number; width: number; height: number }) {
  return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
}

function frameStoreMember(snapshot: FrameSnapshot, streamId: number): FrameSetMember | undefined {
  return snapshot.frameSet?.members.find((candidate) => candidate.streamId === streamId);
}

function sameFields(a: FrameSetMember | undefined, b: FrameSetMember | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return (
    a.streamId === b.streamId &&
    a.formatId === b.formatId &&
    a.width === b.width &&
    a.height === b.height &&
    a.strideBytes === b.strideBytes &&
    a.mediaType === b.mediaType &&
    a.dataSize === b.dataSize
  );
}
