import type { ButtonHTMLAttributes, Ref } from "react";
import { cn } from "./cn";

export const buttonVariants = {
  default: "bg-primary text-primary-foreground shadow-xs hover:bg-primary/90",
  secondary: "border border-border bg-card text-foreground hover:bg-accent",
  ghost: "text-muted-foreground hover:bg-accent hover:text-foreground",
  danger: "bg-destructive text-white shadow-xs hover:bg-destructive/90",
} as const;

export const buttonSizes = {
  default: "h-9",
  icon: "size-9 shrink-0 p-0",
  compact: "h-7 min-h-7 px-2",
} as const;

const base =
  "inline-flex min-h-9 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-md px-3 text-xs font-semibold " +
  "transition-[color,background-color,border-color,box-shadow,opacity] duration-(--duration-fast) ease-(--ease-out) " +
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background " +
  "disabled:pointer-events-none disabled:opacity-45";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof buttonVariants;
  size?: keyof typeof buttonSizes;
  ref?: Ref<HTMLButtonElement>;
}

/** A button that never submits a form unless asked to. */
export function Button({ variant = "default", size = "default", className, type = "button", ...rest }: ButtonProps) {
  return <button type={type} className={cn(base, buttonVariants[variant], buttonSizes[size], className)} {...rest} />;
}
