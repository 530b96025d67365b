import type { DiagnosticEntry } from "../api/schemas";

export type Severity = DiagnosticEntry["severity"];
export type SeverityFilter = "all" | Severity;

/** The tone of the whole log, whatever the filter shows: the worst severity present. */
export function logTone(logs: readonly Pick<DiagnosticEntry, "severity">[]): Severity {
  if (logs.some((entry) => entry.severity === "error")) return "error";
  if (logs.some((entry) => entry.severity === "warning")) return "warning";
  return "info";
}

export function filterLogs<T extends Pick<DiagnosticEntry, "severity">>(logs: readonly T[], filter: SeverityFilter): T[] {
  return filter === "all" ? [...logs] : logs.filter((entry) => entry.severity === filter);
}
