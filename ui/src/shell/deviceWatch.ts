// The device watch: the backend's device-change epoch read every second; a
// change refreshes the camera list and the bootstrap. The backend's log is
// read on every tick.
import type { BootstrapInfo, DeviceRecord, DiagnosticEntry } from "../api/schemas";
import type { ShellApi } from "./shellApi";

export const WATCH_INTERVAL_MS = 1000;

/** Counters and memory that outlive one run of the watch. */
export interface WatchMemory {
  /** The first epoch the page ever read, then the newest that differed. */
  epoch: string | undefined;
  refreshGeneration: number;
  diagnosticsGeneration: number;
}

export interface WatchDeps {
  api: ShellApi;
  memory: WatchMemory;
  refreshed(info: BootstrapInfo): void;
  diagnostics(list: DiagnosticEntry[]): void;
  report(error: unknown): void;
}

export async function watchTick(deps: WatchDeps): Promise<void> {
  const { api, memory } = deps;
  try {
    const epoch = await api.getDeviceChangeEpoch();
    if (memory.epoch === undefined) {
      memory.epoch = epoch;
    } else if (epoch !== memory.epoch) {
      memory.epoch = epoch;
      const generation = ++memory.refreshGeneration;
      try {
        await api.refreshDevices();
        const info = await api.getPelvaronBootstrap();
        if (generation !== memory.refreshGeneration) return;
        deps.refreshed(info);
      } catch (error) {
        deps.report(error);
      }
    }
  } catch (error) {
    deps.report(error);
  }
  const generation = memory.diagnosticsGeneration;
  try {
    const list = await api.getDiagnostics();
    if (generation === memory.diagnosticsGeneration) deps.diagnostics(list);
  } catch (error) {
    deps.report(error);
  }
}

export function startDeviceWatch(deps: WatchDeps): { stop(): void } {
  void watchTick(deps);
  const timer = setInterval(() => void watchTick(deps), WATCH_INTERVAL_MS);
  return { stop: () => clearInterval(timer) };
}

export interface Selection {
  selectedDeviceId: string | undefined;
  /** Absent: the selected serial stays as it was. */
  selectedSerial: string | undefined;
  /** The wanted camera is still listed: a running session goes on. */
  kept: boolean;
}

/**
 * After a refresh: the connected camera, else the selected one, stays selected
 * while listed; else the first camera when nothing is connected, else none.
 */
export function selectionAfterRefresh(devices: readonly DeviceRecord[], connectedSerial?: string, selectedSerial?: string): Selection {
  const wanted = connectedSerial ?? selectedSerial;
  const match = devices.find((device) => device.serial === wanted);
  const next = match ?? (connectedSerial === undefined ? devices[0] : undefined);
  return { selectedDeviceId: next?.id, selectedSerial: next?.serial, kept: match !== undefined };
}
