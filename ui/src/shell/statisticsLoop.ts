// The statistics of the running session, once at once and then every second,
// turned into the rates under the panes.
import { toBoundaryError } from "../api/boundary";
import type { LiveSessionStatistics } from "../api/schemas";
import type { LiveCounters, LiveStatus } from "./liveSession";
import { isQuiet } from "./notices";
import { rates, type RateSample, type Rates } from "./rates";
import { now, type ShellApi } from "./shellApi";

export const STATISTICS_INTERVAL_MS = 1000;

export interface StatisticsDeps {
  api: ShellApi;
  sessionId: string;
  /** The session id now; a reply for any other is dropped. */
  currentSessionId(): string | undefined;
  counters: LiveCounters;
  /** The worker error of the last reply, kept across sessions by the caller. */
  lastWorkerError: { value: string | null };
  publish(statistics: LiveSessionStatistics, rates: Rates): void;
  setStatus(status: LiveStatus): void;
  report(error: unknown): void;
  clock?: () => number;
}

export function startStatisticsLoop(deps: StatisticsDeps): { stop(): void } {
  const clock = deps.clock ?? now;
  let active = true;
  let previous: RateSample | null = null;

  const tick = async () => {
    let reply: LiveSessionStatistics;
    try {
      reply = await deps.api.getLiveSessionStatistics(deps.sessionId);
    } catch (error) {
      // A session that is gone or replaced shows in the live status; a notice
      // every second until the teardown would only repeat it.
      if (active && !isQuiet(error)) deps.report(error);
      return;
    }
    if (!active || reply.sessionId !== deps.currentSessionId()) return;
    const sample: RateSample = {
      t: clock(),
      emittedFrameSets: BigInt(reply.emittedFrameSets),
      pollRounds: deps.counters.pollRounds,
      framesPerStream: new Map(deps.counters.framesPerStream),
    };
    const measured = rates(previous, sample);
    previous = sample;
    deps.publish(reply, measured);
    const workerError = reply.workerError;
    if (workerError !== null && workerError !== deps.lastWorkerError.value) {
      deps.setStatus("error");
      deps.report(toBoundaryError(workerError));
    }
    deps.lastWorkerError.value = workerError;
  };

  void tick();
  const timer = setInterval(() => void tick(), STATISTICS_INTERVAL_MS);
  return {
    stop() {
      active = false;
      clearInterval(timer);
    },
  };
}
