import { ChevronDown } from "lucide-react";
import { Badge, cn } from "../ui";
import type { Severity } from "./logTone";

const DOT = { info: "status-dot", warning: "status-dot status-dot--warning", error: "status-dot status-dot--error" } as const;

export interface DiagnosticsToggleProps {
  open: boolean;
  setOpen(open: boolean): void;
  tone: Severity;
  title: string;
  count: string;
}

/**
 * The header button of a collapsible diagnostics section (the logs panel and
 * the station screen's log): the tone dot, the title, the count badge and a
 * chevron that turns while the section is open.
 */
export function DiagnosticsToggle({ open, setOpen, tone, title, count }: DiagnosticsToggleProps) {
  return (
    <button
      type="button"
      aria-expanded={open}
      className="diagnostics__toggle flex cursor-pointer items-center gap-2 rounded-md px-1 py-1 text-xs font-bold"
      onClick={() => setOpen(!open)}
    >
      <span className={DOT[tone]} data-tone={tone} aria-hidden />
      <span className="eyebrow">{title}</span>
      <Badge>{count}</Badge>
      <ChevronDown size={14} aria-hidden className={cn("transition-transform duration-(--duration-fast) ease-(--ease-out)", open && "rotate-180")} />
    </button>
  );
}
