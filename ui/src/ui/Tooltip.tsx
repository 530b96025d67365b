import * as RadixTooltip from "@radix-ui/react-tooltip";
import { useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";

export const TOOLTIP_DELAY_MS = 350;

export interface TooltipProps {
  content: ReactNode;
  /** The trigger; it keeps its own element. */
  children: ReactElement;
  side?: "top" | "right" | "bottom" | "left";
}

/**
 * A tooltip with its own 350 ms delay, drawn in a layer above the page.
 * Keyboard focus waits out the same delay as hovering does, so tabbing
 * through a toolbar does not flash every tooltip on the way.
 */
export function Tooltip({ content, children, side = "top" }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cancelFocusOpen = () => clearTimeout(focusTimer.current);
  useEffect(() => cancelFocusOpen, []);

  return (
    <RadixTooltip.Provider delayDuration={TOOLTIP_DELAY_MS}>
      <RadixTooltip.Root
        open={open}
        onOpenChange={(next) => {
          cancelFocusOpen();
          setOpen(next);
        }}
      >
        <RadixTooltip.Trigger
          asChild
          onFocus={(event) => {
            // Radix opens at once on focus; take over and open after the delay instead.
            event.preventDefault();
            cancelFocusOpen();
            focusTimer.current = setTimeout(() => setOpen(true), TOOLTIP_DELAY_MS);
          }}
          onBlur={cancelFocusOpen}
        >
          {children}
        </RadixTooltip.Trigger>
        <RadixTooltip.Portal>
          <RadixTooltip.Content
            side={side}
            sideOffset={6}
            collisionPadding={8}
            className="layer-motion z-50 max-w-[18rem] rounded-lg border border-border bg-popover px-3 py-2 text-xs leading-relaxed text-popover-foreground shadow-lg"
          >
            {content}
            <RadixTooltip.Arrow width={11} height={5} className="fill-popover" />
          </RadixTooltip.Content>
        </RadixTooltip.Portal>
      </RadixTooltip.Root>
    </RadixTooltip.Provider>
  );
}
