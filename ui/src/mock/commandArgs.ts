// Argument readers of the mock backend; a bad argument is refused with a text
// that names the key and the command, as the backend's dispatcher does.
import { reject } from "./commandErrors";

export type Args = Record<string, unknown>;

const refuse = (key: string, command: string, expected: string): never =>
  reject(`invalid args \`${key}\` for command \`${command}\`: expected ${expected}`);

export function text(args: Args, key: string, command: string): string {
  const value = args[key];
  return typeof value === "string" ? value : refuse(key, command, "a string");
}

export function u32(args: Args, key: string, command: string): number {
  const value = args[key];
  const valid = typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
  return valid ? value : refuse(key, command, "an unsigned 32-bit integer");
}

export function record(args: Args, key: string, command: string): Args {
  const value = args[key];
  const valid = typeof value === "object" && value !== null && !Array.isArray(value);
  return valid ? (value as Args) : refuse(key, command, "an object");
}
