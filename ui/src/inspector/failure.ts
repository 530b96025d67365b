// How a failed backend call reads to the user: the raw text it carries, and
// the exposure panel's classification of that text.
import { DesktopBoundaryError } from "../api/boundary";
import { CommandErrorSchema } from "../api/schemas";

/** A panel message: a catalogue key, or text from the device or backend shown as it is. */
export type PanelMessage = { key: string } | { text: string; fileServiceHint?: boolean };

/** The CommandError's raw text when there is one, else the error's own text. */
export function rawText(error: unknown): string {
  if (error instanceof DesktopBoundaryError) return error.detail.raw;
  const command = CommandErrorSchema.safeParse(error);
  if (command.success) return command.data.raw;
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function code(error: unknown): string | null {
  if (error instanceof DesktopBoundaryError) return error.detail.code;
  const command = CommandErrorSchema.safeParse(error);
  return command.success ? command.data.code : null;
}

const NOT_READY = [/\bdevice is busy\b/i, /not ready for runtime exposure control/i];
const GONE = [
  /no device/i,
  /no such device/i,
  /device.*(not found|disconnected|disappeared)/is,
  /vendor-control.*(timed out|timeout|input\/output error|broken pipe)/is,
];

export const isNotReady = (error: unknown) => NOT_READY.some((pattern) => pattern.test(rawText(error)));
/** A failure worth reading again later: the camera is busy, restarting or briefly gone. */
export const isTransient = (error: unknown) =>
  isNotReady(error) || GONE.some((pattern) => pattern.test(rawText(error)));

const TEXT_KEYS: [RegExp, string][] = [
  [/not implemented|not support|unsupported|does not support|does not expose/i, "exposure.unsupported"],
  [/rejected|out of range|ISP rejected/i, "exposure.rejected"],
  [/no Depth16 profile/i, "exposure.noDepthProfile"],
];

/** The text an exposure failure shows: a key for the known kinds, else the error's own text form. */
export function exposureFailure(error: unknown): PanelMessage {
  if (isNotReady(error)) return { key: "exposure.notReady" };
  const raw = rawText(error);
  for (const [pattern, key] of TEXT_KEYS) if (pattern.test(raw)) return { key };
  if (code(error) === "CONTROL_UNAVAILABLE") return { key: "exposure.unavailable" };
  if (error instanceof Error) return { text: `${error.name}: ${error.message}` };
  return { text: raw };
}

/**
 * A device-information or upload failure: every colon (ASCII or full-width)
 * that ends a clause becomes one space, so the backend's chained context reads
 * as one line; the hint follows when the camera lacks the USB file service.
 */
export function deviceFailure(error: unknown): PanelMessage {
  const raw = rawText(error);
  const text = raw.replace(/[:\uFF1A](?=\s)\s*/g, " ").trim();
  return { text, fileServiceHint: /file[-\s]service interface/i.test(raw) };
}
