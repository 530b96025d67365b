import { Info } from "lucide-react";
import type { ReactNode } from "react";
import { Tooltip } from "./Tooltip";

export interface HintProps {
  label: string;
  content: ReactNode;
}

/** A small round info button whose tooltip explains the control beside it. */
export function Hint({ label, content }: HintProps) {
  return (
    <Tooltip content={content}>
      <button type="button" className="hint" aria-label={label}>
        <Info size={13} aria-hidden="true" />
      </button>
    </Tooltip>
  );
}
