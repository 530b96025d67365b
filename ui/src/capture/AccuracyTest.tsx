import { Loader2 } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toBoundaryError } from "../api/boundary";
import { desktopApi } from "../api/desktopApi";
import type { AccuracyResult } from "../api/schemas";
import type { PixelRegion } from "../live/canvasGeometry";
import { ACCURACY_BASELINE_MAX_MM } from "../preferences/record";
import { Button } from "../ui";
import { AccuracyResultPanel } from "./AccuracyResultPanel";
import { positiveNumber } from "./format";

export interface AccuracyTestProps {
  sessionId: string;
  region: PixelRegion;
  dialogOpen: boolean;
  onDialogClose(): void;
  /** The stored baseline preference; 0 when none. */
  baselineMm: number;
  onNotice?(summary: string): void;
  onBaselineChange?(baselineMm: number): void;
}

export const PROGRESS_INTERVAL_MS = 200;

/**
 * The accuracy test of one selected region: its dialog, the run with its
 * progress, and the result that stays with the pane. A new region makes a new
 * test (the pane keys it by region), which drops the old result.
 */
export function AccuracyTest({ sessionId, region, dialogOpen, onDialogClose, baselineMm, onNotice, onBaselineChange }: AccuracyTestProps) {
  const { t } = useTranslation();
  const ids = useId();
  const [distance, setDistance] = useState("");
  const [baseline, setBaseline] = useState(baselineMm > 0 ? String(baselineMm) : "");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<AccuracyResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<{ used: number; requested: number } | null>(null);
  const alive = useRef(true);
  const runningRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The backend reports how far the probe got only when asked; failures here mean nothing to the run.
  useEffect(() => {
    if (!running) return;
    let live = true;
    const poll = async () => {
      try {
        const answer = await desktopApi.accuracyProbeProgress(sessionId);
        if (live && answer.ok && answer.result.running) setProgress({ used: answer.result.framesUsed, requested: answer.result.framesRequested });
      } catch {
        // silent by design
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), PROGRESS_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [running, sessionId]);

  // A run's baseline is stored as a preference, so one the preferences could
  // not hold is refused here rather than losing the stored record later.
  const baselineValue = positiveNumber(baseline);
  const baselineTooLarge = baselineValue !== undefined && baselineValue > ACCURACY_BASELINE_MAX_MM;

  const start = async () => {
    if (runningRef.current || distance.trim() === "" || baselineTooLarge) return;
    const distanceMm = positiveNumber(distance);
    runningRef.current = true;
    setRunning(true);
    setError(null);
    try {
      const outcome = await desktopApi.runAccuracyProbe({
        sessionId,
        left: region.x,
        top: region.y,
        width: region.width,
        height: region.height,
        ...(distanceMm !== undefined && { currentDistanceMm: distanceMm }),
        ...(baselineValue !== undefined && { baselineMm: baselineValue }),
      });
      if (!alive.current) return;
      if (outcome.ok) {
        if (baselineValue !== undefined) onBaselineChange?.(baselineValue);
        setResult(outcome.result);
        onDialogClose();
        onNotice?.(outcome.result.summary);
      } else {
        setError(outcome.error);
      }
    } catch (failure) {
      if (alive.current) setError(toBoundaryError(failure).detail.raw);
    } finally {
      runningRef.current = false;
      if (alive.current) {
        setRunning(false);
        setProgress(null);
      }
    }
  };

  const titleId = `${ids}-title`;
  return (
    <>
      {result && <AccuracyResultPanel result={result} />}
      {running && (
        <div role="status" className="accuracy-progress absolute right-2 bottom-8 z-10 flex items-center gap-2 rounded-md bg-popover/95 px-2 py-1 text-xs">
          <Loader2 className="size-3.5 animate-spin" aria-hidden />
          {progress && progress.requested > 0 ? t("live.accuracy.runningProgress", { used: progress.used, total: progress.requested }) : t("live.accuracy.running")}
        </div>
      )}
      {dialogOpen && (
        <div
          role="dialog"
          aria-labelledby={titleId}
          className="accuracy-dialog absolute top-1/2 left-1/2 z-30 grid w-72 -translate-x-1/2 -translate-y-1/2 gap-2 rounded-md border border-border bg-popover p-3 text-xs shadow-lg"
        >
          <strong id={titleId}>{t("live.accuracy.title")}</strong>
          <Field name="distance" label={t("live.accuracy.distance")} hint={t("live.accuracy.distanceHint")} placeholder="1000" value={distance} onChange={setDistance} />
          <Field name="baseline" label={t("live.accuracy.baseline")} hint={t("live.accuracy.baselineHint")} placeholder="—" value={baseline} onChange={setBaseline} />
          {baselineTooLarge && (
            <p role="alert" className="accuracy-baseline-error text-destructive">
              {t("live.accuracy.baselineTooLarge", { max: ACCURACY_BASELINE_MAX_MM })}
            </p>
          )}
          {error && (
            <p role="alert" className="accuracy-error text-destructive">
              {error}
            </p>
          )}
          <div className="flex justify-end gap-2">
            <Button size="compact" variant="secondary" disabled={running} onClick={onDialogClose}>
              {t("live.accuracy.cancel")}
            </Button>
            <Button size="compact" disabled={running || distance.trim() === "" || baselineTooLarge} onClick={() => void start()}>
              {t(running ? "live.accuracy.running" : "live.accuracy.start")}
            </Button>
          </div>
        </div>
      )}
    </>
  );
}

interface FieldProps {
  name: string;
  label: string;
  hint: string;
  placeholder: string;
  value: string;
  onChange(value: string): void;
}

function Field({ name, label, hint, placeholder, value, onChange }: FieldProps) {
  return (
    <label className="grid gap-1">
      <span>{label}</span>
      <input
        className="h-8 rounded-md border border-border bg-background px-2"
        name={name}
        inputMode="decimal"
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      <span className="text-muted-foreground">{hint}</span>
    </label>
  );
}
