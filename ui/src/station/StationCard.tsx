// A card of the station screen: a bordered section with an optional title and
// header controls. A collapsible card starts expanded; its toggle at the
// right of the header hides the body.
import { useState, type HTMLAttributes, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../ui";

export interface StationCardProps extends Omit<HTMLAttributes<HTMLElement>, "title"> {
  title?: ReactNode;
  /** controls drawn in the header, left of the collapse toggle */
  actions?: ReactNode;
  collapsible?: boolean;
  bodyClassName?: string;
}

export function StationCard({ title, actions, collapsible = false, bodyClassName, className, children, ...rest }: StationCardProps) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(true);
  const hasHeader = title !== undefined || actions !== undefined || collapsible;
  return (
    <section className={cn("flex min-w-0 flex-col gap-2 rounded-md border border-border-soft bg-card p-3", className)} {...rest}>
      {hasHeader && (
        <header className="station-card-header">
          {title !== undefined && <h3 className="m-0 text-sm font-semibold">{title}</h3>}
          <div className="ml-auto flex flex-wrap items-center justify-end gap-1">
            {actions}
            {collapsible && (
              <button
                type="button"
                className="station-card-header__toggle"
                aria-expanded={expanded}
                aria-label={t(expanded ? "station.card.collapse" : "station.card.expand")}
                title={t(expanded ? "station.card.collapse" : "station.card.expand")}
                onClick={() => setExpanded(!expanded)}
              >
                {expanded ? "−" : "+"}
              </button>
            )}
          </div>
        </header>
      )}
      {/* Hidden, not removed: a collapsed card keeps its edits and its panes' state. */}
      <div className={cn("flex min-h-0 flex-1 flex-col gap-2", bodyClassName, !expanded && "hidden")} inert={!expanded}>
        {children}
      </div>
    </section>
  );
}
