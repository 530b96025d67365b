import * as RadixSwitch from "@radix-ui/react-switch";
import type { ComponentProps } from "react";
import { cn } from "./cn";

export type SwitchProps = ComponentProps<typeof RadixSwitch.Root>;

/** A 34×20 track with a 14 px thumb; the pointer target reaches 5 px beyond each side and 4 px above and below. */
export function Switch({ className, ...rest }: SwitchProps) {
  return (
    <RadixSwitch.Root
      className={cn(
        "relative inline-flex h-5 w-[34px] shrink-0 cursor-pointer items-center rounded-full bg-muted transition-colors duration-(--duration-fast) ease-(--ease-out)",
        "before:absolute before:-inset-x-[5px] before:-inset-y-1 before:content-['']",
        "data-[state=checked]:bg-primary disabled:cursor-default disabled:opacity-40",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background",
        className,
      )}
      {...rest}
    >
      <RadixSwitch.Thumb className="pointer-events-none block size-3.5 translate-x-[3px] rounded-full bg-white shadow-xs transition-transform duration-(--duration-fast) ease-(--ease-out) data-[state=checked]:translate-x-[17px]" />
    </RadixSwitch.Root>
  );
}
