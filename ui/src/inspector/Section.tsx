import { ChevronDown, type LucideIcon } from "lucide-react";
import { useId, useState, type ReactNode } from "react";
import { Hint, cn } from "../ui";

export interface SectionProps {
  title: string;
  icon: LucideIcon;
  hint?: string;
  initiallyOpen?: boolean;
  children: ReactNode;
}

/** A collapsible inspector section. Its body stays mounted while closed, so panels keep reading their camera. */
export function Section({ title, icon: Icon, hint, initiallyOpen = false, children }: SectionProps) {
  const [open, setOpen] = useState(initiallyOpen);
  const body = useId();
  return (
    <section className="inspector-section grid gap-2 border-b border-border py-2">
      <div className="flex items-center gap-1">
        <button
          type="button"
          aria-expanded={open}
          aria-controls={body}
          onClick={() => setOpen(!open)}
          className="flex flex-1 cursor-pointer items-center gap-2 text-left text-xs font-semibold"
        >
          <Icon size={14} aria-hidden />
          <span className="flex-1">{title}</span>
          <ChevronDown size={14} aria-hidden className={cn("transition-transform", !open && "-rotate-90")} />
        </button>
        {hint && <Hint label={hint} content={hint} />}
      </div>
      <div id={body} hidden={!open} className="grid gap-3">
        {children}
      </div>
    </section>
  );
}
