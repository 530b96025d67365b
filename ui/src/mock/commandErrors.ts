// CommandError records as the backend writes them (keys in the backend's order).
import type { CommandError, ErrorSubsystem } from "../api/schemas";

export function commandError(
  code: string,
  subsystem: ErrorSubsystem,
  messageKey: string,
  raw: string,
  options: { retryable?: boolean; actionKey?: string | null; context?: Record<string, string> } = {},
): CommandError {
  const retryable = options.retryable ?? true;
  return {
    code,
    severity: "error",
    subsystem,
    retryable,
    messageKey,
    actionKey: options.actionKey === undefined ? (retryable ? "actions.retry" : null) : options.actionKey,
    context: options.context ?? {},
    raw,
  };
}

export const sessionNotStarted = () =>
  commandError("LIVE_SESSION_NOT_STARTED", "session", "errors.streamFailed", "live session is not active");
export const sessionReplaced = () =>
  commandError("LIVE_SESSION_REPLACED", "session", "errors.streamFailed", "live session was replaced");
export const frameSetReplaced = () =>
  commandError("LIVE_FRAME_SET_REPLACED", "session", "errors.streamFailed", "live frame set was replaced");

/** A command's rejection: the value the page receives (a CommandError, a text or an envelope). */
export class MockRejection {
  constructor(readonly value: unknown) {}
}

export function reject(value: unknown): never {
  throw new MockRejection(value);
}
