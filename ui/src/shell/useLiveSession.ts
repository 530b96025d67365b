import { useEffect, useRef } from "react";
import type { StartLiveSessionRequest } from "../api/desktopApi";
import type { DepthRenderOptions } from "../api/schemas";
import { startLiveRun, type DepthRange, type LiveCounters, type LiveStatus } from "./liveSession";
import type { ShellApi } from "./shellApi";

export interface LiveSessionOptions {
  api: ShellApi;
  /** Absent while the session may not run. */
  request: StartLiveSessionRequest | null;
  reconnectEpoch: number;
  wanted: readonly number[];
  renderOptions: { options: DepthRenderOptions; palette: Uint8Array };
  counters: LiveCounters;
  setStatus(status: LiveStatus): void;
  setSessionId(sessionId: string | undefined): void;
  setDepthRange(range: DepthRange): void;
  report(error: unknown): void;
}

/**
 * One session per request and reconnect epoch: any change tears the old one
 * down (its own active flag, so a double mount leaves exactly one) and starts
 * the next. The loops read the wanted streams and render options as they are
 * at each step.
 */
export function useLiveSession(options: LiveSessionOptions): void {
  const latest = useRef(options);
  latest.current = options;
  const key = options.request ? JSON.stringify([options.request, options.reconnectEpoch]) : null;
  const { api, counters } = options;
  useEffect(() => {
    const request = latest.current.request;
    if (key === null || request === null) return;
    const run = startLiveRun({
      api,
      request: { ...request },
      counters,
      wanted: () => latest.current.wanted,
      renderOptions: () => latest.current.renderOptions,
      setStatus: (status) => latest.current.setStatus(status),
      setSessionId: (sessionId) => latest.current.setSessionId(sessionId),
      setDepthRange: (range) => latest.current.setDepthRange(range),
      report: (error) => latest.current.report(error),
    });
    return () => run.stop();
  }, [api, counters, key]);
}
