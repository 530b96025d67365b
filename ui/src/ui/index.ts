// The shared controls every view builds on; all of them live in the shared chunk.
export { cn } from "./cn";
export { Button, buttonSizes, buttonVariants, type ButtonProps } from "./Button";
export { Tooltip, TOOLTIP_DELAY_MS, type TooltipProps } from "./Tooltip";
export { Hint, type HintProps } from "./Hint";
export { RootErrorBoundary } from "./RootErrorBoundary";
export { Switch, type SwitchProps } from "./Switch";
export { Select, type SelectOption, type SelectProps } from "./Select";
export { Badge } from "./Badge";
