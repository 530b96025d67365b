// The page's own log entries and the list the logs panel shows.
import { toBoundaryError } from "../api/boundary";
import type { DiagnosticEntry } from "../api/schemas";
import type { CaptureWarning } from "../capture/CaptureControls";

export const NOTICES_KEPT = 128;
export const REPLACED_FRAME_SET = "LIVE_FRAME_SET_REPLACED";

const two = (value: number) => String(value).padStart(2, "0");

/** The local wall-clock time, 24-hour, to the second. */
export function clockText(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** Whether a fresh read of the backend's log says nothing new (the watch reads it every second; only news renders the page). */
export function sameLog(shown: readonly DiagnosticEntry[], read: readonly DiagnosticEntry[]): boolean {
  return shown.length === read.length && JSON.stringify(shown) === JSON.stringify(read);
}

/** The notice of a failure; a replaced frame set is routine and makes none. */
export function errorNotice(error: unknown, at: Date): DiagnosticEntry | null {
  const { detail } = toBoundaryError(error);
  if (detail.code === REPLACED_FRAME_SET) return null;
  return {
    id: `${detail.code}:${at.getTime()}`,
    timestamp: clockText(at),
    severity: "error",
    subsystem: detail.subsystem,
    code: detail.code,
    summaryKey: detail.messageKey,
    raw: detail.raw,
  };
}

export function accuracyNotice(text: string, at: Date): DiagnosticEntry {
  return {
    id: `notice:${at.getTime()}:${Array.from(text).slice(0, 24).join("")}`,
    timestamp: clockText(at),
    severity: "info",
    subsystem: "stream",
    code: "ACCURACY_RESULT",
    summaryKey: "diagnostics.accuracyResult",
    raw: text,
  };
}

/** What was saved but may not be on disk yet: a capture, or the support bundle of the logs. */
export type SavedWarning = CaptureWarning | { kind: "supportBundle"; text: string };

const SAVED_WARNING = {
  recording: { code: "RECORDING_NOT_ON_DISK", subsystem: "record", summaryKey: "diagnostics.recordingNotOnDisk" },
  snapshot: { code: "SNAPSHOT_NOT_ON_DISK", subsystem: "record", summaryKey: "diagnostics.snapshotNotOnDisk" },
  supportBundle: { code: "SUPPORT_BUNDLE_NOT_ON_DISK", subsystem: "diagnostics", summaryKey: "diagnostics.supportBundleNotOnDisk" },
} as const;

/** The log's warning that a recording, a snapshot or the support bundle was saved but may not be on disk yet. */
export function savedWarningNotice(warning: SavedWarning, at: Date): DiagnosticEntry {
  const { code, subsystem, summaryKey } = SAVED_WARNING[warning.kind];
  return { id: `${code}:${at.getTime()}`, timestamp: clockText(at), severity: "warning", subsystem, code, summaryKey, raw: warning.text };
}

export function appendNotice(notices: readonly DiagnosticEntry[], notice: DiagnosticEntry): DiagnosticEntry[] {
  return [...notices, notice].slice(-NOTICES_KEPT);
}

/** Bootstrap entries, then the backend's, then the page's; an id shows once, as it came first. */
export function logList(...sources: readonly (readonly DiagnosticEntry[])[]): DiagnosticEntry[] {
  const seen = new Set<string>();
  const list: DiagnosticEntry[] = [];
  for (const entry of sources.flat()) {
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    list.push(entry);
  }
  return list;
}

/** Failures that mean the session was replaced or is gone: they end quietly. */
export function isQuiet(error: unknown): boolean {
  const { code } = toBoundaryError(error).detail;
  return code.includes("REPLACED") || code.includes("NOT_STARTED");
}

export const DEDUP_WINDOW_MS = 5000;

/** Lets a failure through unless the same code and text went through less than 5 s ago. */
export function dedupReporter(report: (error: unknown) => void, clock: () => number) {
  let last: { code: string; raw: string; at: number } | null = null;
  return (error: unknown) => {
    const { code, raw } = toBoundaryError(error).detail;
    const at = clock();
    if (last && last.code === code && last.raw === raw && at - last.at < DEDUP_WINDOW_MS) return;
    last = { code, raw, at };
    report(error);
  };
}
