// Value texts of the capture controls and the accuracy result. Statistics that
// were not finite arrive as null and show as a dash; a value that rounds to
// zero never carries a sign.

export const DASH = "—";

/** `value` with `digits` decimals, a dash for null or a non-finite number; "-0.00" becomes "0.00". */
export function fixed(value: number | null | undefined, digits: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return DASH;
  const text = value.toFixed(digits);
  return Number(text) === 0 ? (0).toFixed(digits) : text;
}

/** Like `fixed`, with a "+" in front of a value that stays above zero once rounded. */
export function signed(value: number | null | undefined, digits: number): string {
  const text = fixed(value, digits);
  return text !== DASH && Number(text) > 0 ? `+${text}` : text;
}

/** Elapsed whole seconds as hh:mm:ss (hours grow past two digits); a start in the future counts as 0. */
export function formatElapsed(startMs: number, nowMs: number): string {
  const seconds = Math.max(0, Math.floor((nowMs - startMs) / 1000));
  const two = (part: number) => String(part).padStart(2, "0");
  return [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60].map(two).join(":");
}

/** A field's text as a number when it is finite and above 0, else absent. */
export function positiveNumber(text: string): number | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  const value = Number(trimmed);
  return Number.isFinite(value) && value > 0 ? value : undefined;
}

/** The backend's start time (decimal text) when it is a safe integer above 0, else absent. */
export function startedAt(text: string | undefined): number | undefined {
  if (text === undefined || !/^\d+$/.test(text)) return undefined;
  const value = Number(text);
  return Number.isSafeInteger(value) && value > 0 ? value : undefined;
}
