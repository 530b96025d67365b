// One error type for every failure a view sees: the backend's CommandError
// when it sent one, otherwise a record built from the calling method's spec.
import { z } from "./zod";
import { CommandErrorSchema, type CommandError, type ErrorSubsystem } from "./schemas";

export interface ErrorSpec {
  code: string;
  subsystem: ErrorSubsystem;
  retryable: boolean;
  messageKey: string;
  actionKey: string | null;
}

export const DEFAULT_ERROR_SPEC: ErrorSpec = {
  code: "PROTOCOL_INVALID_RESPONSE",
  subsystem: "protocol",
  retryable: false,
  messageKey: "errors.protocolInvalidResponse",
  actionKey: null,
};

export class DesktopBoundaryError extends Error {
  readonly detail: CommandError;

  constructor(detail: CommandError) {
    super(detail.raw);
    this.name = "DesktopBoundaryError";
    this.detail = detail;
  }
}

function describe(value: unknown): string {
  if (value instanceof z.ZodError) return z.prettifyError(value);
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function toBoundaryError(value: unknown, spec: ErrorSpec = DEFAULT_ERROR_SPEC): DesktopBoundaryError {
  if (value instanceof DesktopBoundaryError) return value;
  const parsed = CommandErrorSchema.safeParse(value);
  if (parsed.success) return new DesktopBoundaryError(parsed.data);
  return new DesktopBoundaryError({
    code: spec.code,
    severity: "error",
    subsystem: spec.subsystem,
    retryable: spec.retryable,
    messageKey: spec.messageKey,
    actionKey: spec.actionKey,
    context: {},
    raw: describe(value),
  });
}

export function errorSpec(
  code: string,
  subsystem: ErrorSubsystem,
  retryable: boolean,
  messageKey: string,
  actionKey: string | null = retryable ? "actions.retry" : null,
): ErrorSpec {
  return { code, subsystem, retryable, messageKey, actionKey };
}
