import type { HTMLAttributes } from "react";
import { cn } from "./cn";

/** A small count or state label: 20 px high, monospaced 10 px semibold text. */
export function Badge({ className, ...rest }: HTMLAttributes<HTMLSpanElement>) {
  return (
    <span
      className={cn("inline-flex h-5 items-center rounded-full bg-muted px-2 font-mono text-[10px] font-semibold text-muted-foreground", className)}
      {...rest}
    />
  );
}
