import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Download, Trash2 } from "lucide-react";
import type { DiagnosticEntry } from "../api/schemas";
import { Button, Select, Tooltip, cn } from "../ui";
import { DiagnosticsToggle } from "./DiagnosticsToggle";
import { filterLogs, logTone, type SeverityFilter } from "./logTone";

export interface LogsPanelProps {
  logs: readonly DiagnosticEntry[];
  open: boolean;
  setOpen(open: boolean): void;
  onClear(): void;
  onExport(): void;
  exporting: boolean;
}

/**
 * The diagnostics log and local notices. Every text in a row (code, raw
 * device text, summary) is shown as text; none of it is ever markup.
 */
export function LogsPanel({ logs, open, setOpen, onClear, onExport, exporting }: LogsPanelProps) {
  const { t } = useTranslation();
  const [filter, setFilter] = useState<SeverityFilter>("all");
  const tone = logTone(logs);
  const shown = filterLogs(logs, filter);
  const empty = logs.length === 0;

  return (
    <section className="diagnostics grid shrink-0 rounded-xl border border-border-soft bg-card" data-open={open}>
      <div className="flex items-center justify-between gap-2 px-3 py-1.5">
        <DiagnosticsToggle open={open} setOpen={setOpen} tone={tone} title={t("logs.title")} count={t("logs.eventCount", { count: logs.length })} />
        <div className="flex items-center gap-1">
          <Tooltip content={t("actions.clear")}>
            <Button variant="ghost" size="compact" aria-label={t("actions.clear")} disabled={empty} onClick={onClear}>
              <Trash2 size={14} aria-hidden />
            </Button>
          </Tooltip>
          <Tooltip content={t("actions.export")}>
            <Button variant="ghost" size="compact" aria-label={t("actions.export")} disabled={empty || exporting} onClick={onExport}>
              <Download size={14} aria-hidden />
            </Button>
          </Tooltip>
        </div>
      </div>
      <div className={cn("grid gap-2 border-t border-border-soft px-3 py-2", !open && "hidden")} inert={!open} aria-hidden={!open}>
        <Select<SeverityFilter>
          label={t("logs.severityFilter")}
          value={filter}
          onValueChange={setFilter}
          className="w-44"
          options={[
            { value: "all", label: t("logs.severityAll") },
            { value: "info", label: t("logs.severityInfo") },
            { value: "warning", label: t("logs.severityWarning") },
            { value: "error", label: t("logs.severityError") },
          ]}
        />
        {shown.length === 0 ? (
          <p className="m-0 text-xs text-muted-foreground">{t("logs.empty")}</p>
        ) : (
          <ol className="m-0 grid max-h-48 list-none gap-0.5 overflow-auto p-0 font-mono text-[11px]">
            {shown.map((entry, index) => (
              <li key={`${index}:${entry.id}`} className="log-line flex items-baseline gap-2" data-severity={entry.severity} data-subsystem={entry.subsystem}>
                <span className="text-muted-foreground">{entry.timestamp}</span>
                <span className={cn("log-level font-semibold", `log-level--${entry.severity}`)}>{entry.severity.toUpperCase()}</span>
                <span className="log-code">{entry.code}</span>
                <span className="log-summary font-sans">{t(entry.summaryKey)}</span>
                <Tooltip content={entry.raw}>
                  <span className="log-raw truncate text-muted-foreground" tabIndex={open ? 0 : -1}>
                    {entry.raw}
                  </span>
                </Tooltip>
              </li>
            ))}
          </ol>
        )}
      </div>
    </section>
  );
}
