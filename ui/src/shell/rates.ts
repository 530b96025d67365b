// The measured rates under the panes, from two statistics samples.

export interface RateSample {
  /** Monotonic milliseconds of the reply. */
  t: number;
  emittedFrameSets: bigint;
  pollRounds: number;
  framesPerStream: ReadonlyMap<number, number>;
}

export interface Rates {
  /** Absent: keep what is shown. */
  frameSetFps?: string;
  uiFps?: string;
  perStreamFps?: Record<number, string>;
}

/** Whole-number arithmetic for the backend's counter; rounding for the page's own. */
export function rates(previous: RateSample | null, current: RateSample): Rates {
  if (!previous) return {};
  const elapsed = current.t - previous.t;
  if (elapsed <= 0) return {};
  const out: Rates = {};
  if (current.emittedFrameSets >= previous.emittedFrameSets) {
    const span = BigInt(Math.max(1, Math.round(elapsed)));
    out.frameSetFps = (((current.emittedFrameSets - previous.emittedFrameSets) * 1000n) / span).toString();
  }
  out.uiFps = String(Math.round(((current.pollRounds - previous.pollRounds) * 1000) / elapsed));
  out.perStreamFps = {};
  for (const [stream, frames] of current.framesPerStream) {
    const before = previous.framesPerStream.get(stream) ?? 0;
    out.perStreamFps[stream] = String(Math.round(((frames - before) * 1000) / elapsed));
  }
  return out;
}
