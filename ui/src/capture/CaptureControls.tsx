import { Camera, Circle, Loader2, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi } from "../api/desktopApi";
import type { RecordingStatus } from "../api/schemas";
import { frameStore, useFrameStore } from "../live/frameStore";
import { Button, cn, Tooltip } from "../ui";
import { formatElapsed, startedAt } from "./format";
import { pendingLabel, recordButton, type PendingAction } from "./recordTexts";

/** What was saved but may not be on disk yet: its folder could not be flushed. */
export interface CaptureWarning {
  kind: "recording" | "snapshot";
  text: string;
}

export interface CaptureControlsProps {
  sessionId?: string | null;
  serial?: string | null;
  recordingSupported?: boolean;
  /** Failures and the backend's recording errors; status texts arrive as plain errors. */
  onError(error: unknown): void;
  /** A recording or snapshot saved whose folder could not be flushed: it may not be on disk yet. */
  onWarning(warning: CaptureWarning): void;
}

interface Confirmation {
  kind: "snapshot" | "recordingStarted" | "recording";
  path: string;
}

export const STATUS_INTERVAL_MS = 1000;
export const CONFIRMATION_MS = 5000;

const CONFIRMATION_KEY = { snapshot: "capture.saved", recordingStarted: "capture.recordingStarted", recording: "capture.recordingSaved" } as const;

/**
 * Snapshot and recording of the live session. The shell recreates the controls
 * for every session, so nothing here outlives the session it was made for.
 */
export function CaptureControls({ sessionId, serial, recordingSupported = false, onError, onWarning }: CaptureControlsProps) {
  const { t } = useTranslation();
  const hasFrames = useFrameStore((snapshot) => snapshot.frameSet !== null || snapshot.streams.size > 0);
  const [status, setStatus] = useState<RecordingStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [pending, setPending] = useState<PendingAction | null>(null);
  const [startMs, setStartMs] = useState<number | undefined>(undefined);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [, setTick] = useState(0);

  // Refs hold what the asynchronous answers must check at the time they arrive.
  const alive = useRef(true);
  const last = useRef<RecordingStatus | null>(null);
  const pendingRef = useRef<PendingAction | null>(null);
  const generation = useRef(0);
  const start = useRef<number | undefined>(undefined);
  const savingRef = useRef(false);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const warningRef = useRef(onWarning);
  warningRef.current = onWarning;

  const setStart = (value: number | undefined) => {
    start.current = value;
    setStartMs(value);
  };
  const setLast = (value: RecordingStatus | null) => {
    last.current = value;
    setStatus(value);
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!sessionId) return;
    const read = async () => {
      if (pendingRef.current) return;
      const asked = generation.current;
      try {
        const answer = await desktopApi.getRecordingStatus(sessionId);
        if (!alive.current || generation.current !== asked || pendingRef.current) return;
        const previous = last.current;
        setLast(answer);
        if (answer?.active) {
          setStart(startedAt(answer.startedAtUnixMs) ?? start.current ?? Date.now());
        } else {
          setStart(undefined);
          if (answer?.error && answer.error !== previous?.error) errorRef.current(new Error(answer.error));
        }
      } catch (error) {
        if (alive.current) errorRef.current(error);
      }
    };
    void read();
    const timer = setInterval(() => {
      if (!last.current?.active) return;
      setTick((tick) => tick + 1);
      void read();
    }, STATUS_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [sessionId]);

  useEffect(() => {
    if (!confirmation) return;
    const timer = setTimeout(() => setConfirmation(null), CONFIRMATION_MS);
    return () => clearTimeout(timer);
  }, [confirmation]);

  const session = sessionId ?? frameStore.sessionId();
  const captureReady = Boolean(sessionId) && hasFrames && Boolean(serial);
  const recording = status?.active === true;

  const snapshot = async () => {
    if (!session || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setConfirmation(null);
    try {
      const result = await desktopApi.chooseSnapshot(session);
      if (result && alive.current) {
        // Taken all the same; the warning says it may not be on disk yet.
        if (result.warning) warningRef.current({ kind: "snapshot", text: result.warning });
        setConfirmation({ kind: "snapshot", path: result.path });
      }
    } catch (error) {
      if (alive.current) errorRef.current(error);
    } finally {
      savingRef.current = false;
      if (alive.current) setSaving(false);
    }
  };

  const record = async () => {
    if (!session || !serial || pendingRef.current) return;
    const wasActive = last.current?.active === true;
    const action: PendingAction = wasActive ? "stop" : "start";
    pendingRef.current = action;
    setPending(action);
    generation.current += 1;
    setConfirmation(null);
    try {
      const answer = wasActive ? await desktopApi.stopRecording(session) : await desktopApi.chooseRecording(session, serial);
      if (!alive.current) return;
      setLast(answer);
      if (answer?.active) {
        setStart(startedAt(answer.startedAtUnixMs) ?? Date.now());
        setConfirmation({ kind: "recordingStarted", path: answer.destination });
      } else {
        setStart(undefined);
        if (answer?.error) errorRef.current(new Error(answer.error));
        else if (wasActive && answer) {
          // Saved all the same; the warning says it may not be on disk yet.
          if (answer.warning) warningRef.current({ kind: "recording", text: answer.warning });
          setConfirmation({ kind: "recording", path: answer.destination });
        }
      }
    } catch (error) {
      if (alive.current) errorRef.current(error);
    } finally {
      pendingRef.current = null;
      if (alive.current) setPending(null);
    }
  };

  const recordTexts = recordButton({ pending, recording, captureReady, recordingSupported });
  const snapshotName = saving ? "capture.saving" : "capture.snapshot";
  const dropped = status?.droppedFrameSets ?? "0";

  return (
    <div className="capture-controls flex items-center gap-2" data-recording={recording || undefined}>
      <Tooltip content={t(saving ? "capture.saving" : "capture.snapshotHint")}>
        <Button size="icon" variant="secondary" aria-label={t(snapshotName)} disabled={!captureReady || saving} onClick={() => void snapshot()}>
          {saving ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <Camera className="size-4" aria-hidden />}
        </Button>
      </Tooltip>
      <Tooltip content={t(recordTexts.tooltip)}>
        <Button
          size="icon"
          variant={recording ? "danger" : "secondary"}
          aria-label={t(recordTexts.name)}
          aria-pressed={recording}
          disabled={recordTexts.disabled}
          onClick={() => void record()}
        >
          {pending ? (
            <Loader2 className="size-4 animate-spin" aria-hidden />
          ) : recording ? (
            <Square className="size-3.5 fill-current" aria-hidden />
          ) : (
            <Circle className="size-3.5 fill-destructive text-destructive" aria-hidden />
          )}
        </Button>
      </Tooltip>
      {(recording || pending) && (
        <div className="capture-status flex items-center gap-2 text-xs" role="status">
          <span className={cn("size-2 rounded-full", recording ? "bg-destructive" : "bg-muted-foreground")} aria-hidden />
          <span className="font-semibold">{t(pending ? pendingLabel(pending) : "capture.recording")}</span>
          {recording && (
            <>
              <span className="capture-elapsed font-mono">{formatElapsed(startMs ?? Date.now(), Date.now())}</span>
              <span className="capture-counts text-muted-foreground">
                {t("capture.written", { count: status.writtenFrameSets })}
                {dropped !== "0" && ` · ${t("capture.dropped", { count: dropped })}`}
              </span>
            </>
          )}
        </div>
      )}
      {confirmation && (
        <Tooltip content={confirmation.path}>
          <span
            className={cn("capture-confirmation max-w-80 truncate text-xs", confirmation.kind === "recordingStarted" ? "text-destructive" : "text-muted-foreground")}
            data-kind={confirmation.kind}
          >
            {t(CONFIRMATION_KEY[confirmation.kind], { folder: confirmation.path })}
          </span>
        </Tooltip>
      )}
    </div>
  );
}
