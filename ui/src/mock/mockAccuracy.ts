// The accuracy probe's answer over a region of the simulated flat wall: fixed
// statistics of a good camera, with no reference distance (so no z error).
import type { AccuracyResult } from "../api/schemas";
import { DEPTH_INTRINSICS } from "./mockCamera";

export function accuracyResult(request: Record<string, unknown>): AccuracyResult {
  const width = Number(request.width);
  const height = Number(request.height);
  return {
    roi: { left: Number(request.left), top: Number(request.top), width, height },
    pixelCount: width * height,
    framesCaptured: 30,
    framesUsed: 30,
    durationS: 1,
    fps: 30,
    validRatio: 0.97,
    meanZMm: 1201.5,
    spatialStdMm: 1.8,
    planeDepthMm: 1201.2,
    zErrorMm: null,
    zErrorPct: null,
    rmsErrorMm: 1.1,
    rmsErrorFrameMm: 1.4,
    subpixelRmsPx: 0.07,
    subpixelRmsFramePx: 0.09,
    temporalNoiseMm: 0.9,
    temporalNoiseMedianMm: 0.8,
    temporalNoisePx: null,
    outlierRatio: 0.002,
    tiltDeg: 1.3,
    driftMm: 0.2,
    fillRatioSpread: 0.01,
    intrinsics: { fx: DEPTH_INTRINSICS.fx, fy: DEPTH_INTRINSICS.fy, cx: DEPTH_INTRINSICS.cx, cy: DEPTH_INTRINSICS.cy },
    baselineMm: null,
    reference: null,
    verdicts: { fill: "good", planarity: "good", framePlanarity: "fair", zError: null, noise: "good", subpixel: "good" },
    summary: "fill 97.0%, plane RMS 1.10 mm, temporal noise 0.90 mm; no reference distance, so no z error",
    savedTo: "/home/user/Downloads/accuracy-1765584000.json",
  };
}
