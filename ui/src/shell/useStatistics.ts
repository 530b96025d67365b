import { useEffect, useRef, useState } from "react";
import type { LiveSessionStatistics } from "../api/schemas";
import type { LiveCounters, LiveStatus } from "./liveSession";
import type { ShellApi } from "./shellApi";
import { startStatisticsLoop } from "./statisticsLoop";
import type { ShownRates } from "./telemetry";

export interface StatisticsState extends ShownRates {
  statistics?: LiveSessionStatistics;
}

const NONE: StatisticsState = Object.freeze({ perStreamFps: {} });

export interface StatisticsOptions {
  api: ShellApi;
  sessionId: string | undefined;
  counters: LiveCounters;
  setStatus(status: LiveStatus): void;
  report(error: unknown): void;
}

/** The statistics loop while a session id is known; everything shown starts over with each session. */
export function useStatistics(options: StatisticsOptions): StatisticsState {
  const [state, setState] = useState<StatisticsState>(NONE);
  const latest = useRef(options);
  latest.current = options;
  const lastWorkerError = useRef({ value: null as string | null }).current;
  const { api, sessionId, counters } = options;
  useEffect(() => {
    setState(NONE);
    if (sessionId === undefined) return;
    const loop = startStatisticsLoop({
      api,
      sessionId,
      counters,
      lastWorkerError,
      currentSessionId: () => latest.current.sessionId,
      publish: (statistics, rates) =>
        setState((current) => ({
          statistics,
          frameSetFps: rates.frameSetFps ?? current.frameSetFps,
          uiFps: rates.uiFps ?? current.uiFps,
          perStreamFps: rates.perStreamFps ?? current.perStreamFps,
        })),
      setStatus: (status) => latest.current.setStatus(status),
      report: (error) => latest.current.report(error),
    });
    return () => loop.stop();
  }, [api, counters, lastWorkerError, sessionId]);
  return state;
}
