// The rows and the lines under them of an accuracy result, as texts and
// verdicts; the panel only lays them out.
import type { TFunction } from "i18next";
import type { AccuracyResult } from "../api/schemas";
import { DASH, fixed, signed } from "./format";

export type Verdict = "good" | "fair" | "poor" | null;

export interface AccuracyRow {
  key: "fill" | "planeDepth" | "zError" | "rms" | "rmsFrame" | "noise" | "subpixel";
  value: string;
  verdict: Verdict;
}

const withUnit = (text: string, unit: string) => (text === DASH ? DASH : `${text}${unit}`);

export function accuracyRows(result: AccuracyResult, t: TFunction): AccuracyRow[] {
  const { verdicts } = result;
  const fill = result.validRatio === null ? null : result.validRatio * 100;
  const noise = withUnit(fixed(result.temporalNoiseMm, 2), " mm");
  return [
    { key: "fill", value: withUnit(fixed(fill, 1), "%"), verdict: verdicts.fill },
    {
      key: "planeDepth",
      value: result.planeDepthMm === null ? DASH : `${fixed(result.planeDepthMm, 1)} mm · ${t("live.accuracy.tilt", { deg: fixed(result.tiltDeg, 1) })}`,
      verdict: null,
    },
    {
      key: "zError",
      value: result.zErrorMm === null ? DASH : `${signed(result.zErrorMm, 2)} mm (${signed(result.zErrorPct ?? 0, 2)}%)`,
      verdict: verdicts.zError,
    },
    { key: "rms", value: withUnit(fixed(result.rmsErrorMm, 2), " mm"), verdict: verdicts.planarity },
    { key: "rmsFrame", value: withUnit(fixed(result.rmsErrorFrameMm, 2), " mm"), verdict: verdicts.framePlanarity },
    {
      key: "noise",
      value: result.temporalNoisePx === null || noise === DASH ? noise : `${noise} (${fixed(result.temporalNoisePx, 3)} px)`,
      verdict: verdicts.noise,
    },
    { key: "subpixel", value: result.subpixelRmsPx === null ? DASH : `${fixed(result.subpixelRmsPx, 3)} px`, verdict: verdicts.subpixel },
  ];
}

export function accuracyNote(result: AccuracyResult, t: TFunction): string {
  const outliers = result.outlierRatio === null ? null : result.outlierRatio * 100;
  const frames = result.framesUsed === null || !Number.isFinite(result.framesUsed) ? DASH : String(result.framesUsed);
  return t("live.accuracy.note", { frames, fps: fixed(result.fps, 1), outliers: fixed(outliers, 1), drift: fixed(result.driftMm, 1) });
}

export function referenceLine(result: AccuracyResult, t: TFunction): string {
  const reference = result.reference;
  const head = reference
    ? t("live.accuracy.reference", {
        distance: fixed(reference.distanceMm, 0),
        mmPerPx: fixed(reference.mmPerPx, 1),
        quant: fixed(reference.quantizationMm, 1),
        noiseLow: fixed(reference.noiseExpectedMm[0], 1),
        noiseHigh: fixed(reference.noiseExpectedMm[1], 1),
      })
    : t("live.accuracy.referenceMissing");
  if (result.baselineMm === null || !result.baselineSource) return head;
  const source = t(result.baselineSource === "manual" ? "live.accuracy.baselineSourceManual" : "live.accuracy.baselineSourceStation");
  return `${head} · ${t("live.accuracy.baselineSource", { baseline: fixed(result.baselineMm, 2), source })}`;
}
