// The rules of the inspector's number fields, apart from the input element.
export interface NumberBounds {
  min: number;
  max: number;
  integer?: boolean;
}

/** The value a text stands for when it is acceptable: not empty, finite, in bounds, whole where asked. */
export function acceptedNumber(text: string, { min, max, integer }: NumberBounds): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  if (!Number.isFinite(value) || value < min || value > max) return null;
  if (integer && !Number.isInteger(value)) return null;
  return value;
}
