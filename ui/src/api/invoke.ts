// The three ways a command is called: checked (every failure becomes a
// DesktopBoundaryError), outcome (an {ok: false} answer is a value, also when
// it arrives as the rejection) and plain (nothing converted).
import { z } from "./zod";
import { requireBridge } from "./bridge";
import { toBoundaryError, type ErrorSpec } from "./boundary";

export type Args = Record<string, unknown>;
export type Check<T> = z.ZodType<T> | ((reply: unknown) => T);

export const ignoreReply: Check<void> = () => undefined;

function applyCheck<T>(check: Check<T>, reply: unknown): T {
  return check instanceof z.ZodType ? check.parse(reply) : check(reply);
}

export function invokePlain(command: string, args: Args = {}, into?: ArrayBuffer): Promise<unknown> {
  try {
    return into === undefined ? requireBridge().invoke(command, args) : requireBridge().invoke(command, args, into);
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function invokeChecked<T>(command: string, check: Check<T>, spec: ErrorSpec, args: Args = {}): Promise<T> {
  try {
    return applyCheck(check, await invokePlain(command, args));
  } catch (error) {
    throw toBoundaryError(error, spec);
  }
}

export async function invokeOutcome<T>(command: string, check: z.ZodType<T>, args: Args = {}): Promise<T> {
  let reply: unknown;
  try {
    reply = await invokePlain(command, args);
  } catch (rejection) {
    const asOutcome = check.safeParse(rejection);
    if (asOutcome.success) return asOutcome.data;
    throw rejection;
  }
  return check.parse(reply);
}
