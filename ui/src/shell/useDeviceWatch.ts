import { useEffect, useRef } from "react";
import type { BootstrapInfo, DiagnosticEntry } from "../api/schemas";
import { startDeviceWatch, type WatchMemory } from "./deviceWatch";
import type { ShellApi } from "./shellApi";

export interface DeviceWatchOptions {
  api: ShellApi;
  /** Not loading and not in fixture mode. */
  running: boolean;
  connectedSerial: string | undefined;
  selectedSerial: string | undefined;
  refreshed(info: BootstrapInfo): void;
  diagnostics(list: DiagnosticEntry[]): void;
  report(error: unknown): void;
}

/**
 * Runs the watch with an immediate tick, restarted whenever the connected or
 * selected camera changes. Returns the generations a clear of the log bumps.
 */
export function useDeviceWatch(options: DeviceWatchOptions): WatchMemory {
  const memory = useRef<WatchMemory>({ epoch: undefined, refreshGeneration: 0, diagnosticsGeneration: 0 }).current;
  const latest = useRef(options);
  latest.current = options;
  const { api, running, connectedSerial, selectedSerial } = options;
  useEffect(() => {
    if (!running) return;
    const watch = startDeviceWatch({
      api,
      memory,
      refreshed: (info) => latest.current.refreshed(info),
      diagnostics: (list) => latest.current.diagnostics(list),
      report: (error) => latest.current.report(error),
    });
    return () => watch.stop();
  }, [api, memory, running, connectedSerial, selectedSerial]);
  return memory;
}
