// The station screen's log section, the same collapsible section as the logs
// panel: the station's message, result and progress lines, the last error and
// the log lines followed by the screen's own notices. Every line is outside
// text and is rendered as text only.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { DiagnosticsToggle } from "../logs/DiagnosticsToggle";
import { cn } from "../ui";
import type { StationSnapshot } from "./station-client";

const ERROR_WORDS = ["失败", "错误", "Error"];

export interface StationLogProps {
  snapshot: StationSnapshot;
  notices: readonly string[];
  /** the last command error, else the pane error */
  alert: string | null;
}

export function StationLog({ snapshot, notices, alert }: StationLogProps) {
  const { t } = useTranslation();
  const failed = !snapshot.result.ok && snapshot.state !== "IDLE";
  const [open, setOpen] = useState(false);
  // Opens by itself each time the failure appears; the user may close it again.
  useEffect(() => {
    if (failed) setOpen(true);
  }, [failed]);
  const lines = [...snapshot.log, ...notices];
  return (
    <section className="diagnostics diagnostics--panel grid shrink-0 rounded-xl border border-border-soft bg-card" data-open={open}>
      <div className="flex items-center gap-2 px-3 py-1.5">
        <DiagnosticsToggle
          open={open}
          setOpen={setOpen}
          tone={failed ? "error" : "info"}
          title={t("station.log.title")}
          count={t("logs.eventCount", { count: snapshot.log.length })}
        />
      </div>
      <div className={cn("grid gap-1 border-t border-border-soft px-3 py-2 text-xs", !open && "hidden")} inert={!open} aria-hidden={!open}>
        {snapshot.message !== "" && (
          <p className={cn("m-0 line-clamp-2", failed && "text-destructive")} title={snapshot.message}>
            {snapshot.message}
          </p>
        )}
        {snapshot.result.ok && snapshot.deploy.state === "done" && <p className="m-0">{t("station.result.deployedLine")}</p>}
        {snapshot.progress !== "" && snapshot.progress === snapshot.result.line && (
          <p className={cn("m-0 line-clamp-3", !snapshot.result.ok && "text-destructive")} data-station-log-line="progress">
            {snapshot.progress}
          </p>
        )}
        {alert !== null && (
          <p role="alert" className="m-0 text-destructive">
            {alert}
          </p>
        )}
        <ol className="m-0 grid max-h-[132px] list-none gap-0.5 overflow-auto p-0 font-mono text-[11px]">
          {lines.map((line, index) => (
            <li key={index} className={cn(ERROR_WORDS.some((word) => line.includes(word)) && "text-destructive")}>
              {line}
            </li>
          ))}
        </ol>
      </div>
    </section>
  );
}
