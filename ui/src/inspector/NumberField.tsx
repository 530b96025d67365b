import { useState, type KeyboardEvent } from "react";
import { acceptedNumber, type NumberBounds } from "./numberRules";

export interface NumberFieldProps extends NumberBounds {
  label: string;
  value: number;
  disabled?: boolean;
  onValue(value: number): void;
}

/**
 * A number input that keeps the user's own text while focused: each
 * keystroke forming an acceptable value applies it at once, and leaving the
 * field puts back the current value for a text that is not acceptable.
 */
export function NumberField({ label, value, disabled, onValue, min, max, integer }: NumberFieldProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const bounds = { min, max, integer };
  const leave = () => {
    if (draft !== null) {
      const accepted = acceptedNumber(draft, bounds);
      if (accepted !== null) onValue(accepted);
    }
    setDraft(null);
  };
  return (
    <label className="control-field grid gap-1 text-xs">
      <span className="field-label">{label}</span>
      <input
        type="number"
        inputMode="numeric"
        min={min}
        max={max}
        step={integer ? 1 : "any"}
        disabled={disabled}
        className="h-8 rounded-md border border-border bg-card px-2 text-xs disabled:opacity-45"
        value={draft ?? String(value)}
        onFocus={() => setDraft(String(value))}
        onChange={(event) => {
          setDraft(event.target.value);
          const accepted = acceptedNumber(event.target.value, bounds);
          if (accepted !== null) onValue(accepted);
        }}
        onBlur={leave}
        onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
          if (event.key === "Enter") event.currentTarget.blur();
        }}
      />
    </label>
  );
}
