// The driver's link to the test executable and its watch over the page: the
// report and screenshot commands, a recording bridge in front of the
// backend's, and the problems that fail the run (policy violations, notices
// of replies the page's schemas refused).
import { adaptWebviewBridge, setPageBridge, WEBVIEW_GLOBAL, type BridgeChannel, type WebviewBridge } from "../../src/api/bridge";

export interface ChannelMessage {
  at: number;
  message: unknown;
}

/** One call the page made through the bridge, with its channels' messages. */
export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  startedAt: number;
  settledAt: number | null;
  ok: boolean | null;
  value: unknown;
  messages: ChannelMessage[];
}

export interface DriverConfig {
  /** "main": the whole tour; "restart": the stored preferences after a restart; "roads": the two roads only. */
  run: "main" | "restart" | "roads";
  /** The test-only command that asks for a screenshot. */
  shotCommand: string;
  /** What the scripted dialogs answer: ply and bundle (to save), firmware (a package to send). */
  paths: { ply: string; bundle: string; firmware: string };
}

declare const DRIVER_CONFIG: DriverConfig;
export const config: DriverConfig = DRIVER_CONFIG;

function raw(): WebviewBridge {
  const bridge = (globalThis as unknown as Record<string, WebviewBridge | undefined>)[WEBVIEW_GLOBAL];
  if (!bridge) throw new Error("the page has no bridge");
  return bridge;
}

/** One line on the test executable's standard output, "[test] {line}". */
export async function report(line: string): Promise<void> {
  await raw().invoke("test_report_line", { line });
}

/** A screenshot of the window under the step's name, by the test executable. */
export async function shot(name: string): Promise<void> {
  // Two frames, so the shot shows what the step left on screen.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await raw().invoke(config.shotCommand, { name });
}

/** Queues the answers of the next dialogs (a path each, or null to cancel). */
export async function answerDialogs(answers: (string | null)[]): Promise<void> {
  await raw().invoke("test_dialog_answers", { answers });
}

export const calls: RecordedCall[] = [];
const problems: string[] = [];
const channels = new WeakMap<object, ChannelMessage[]>();
// Run in the channel's own callback, so a step can act while the call is
// still under way however busy the machine is (a poll could miss it).
const messageWatchers = new Set<(message: unknown) => boolean>();

/** Calls `watcher` with each channel message until it answers true. */
export function watchChannelMessages(watcher: (message: unknown) => boolean): void {
  messageWatchers.add(watcher);
}

/** Puts a recording bridge in front of the backend's; the page's call layer takes it from now on. */
export function installRecordingBridge(): void {
  const backend = raw();
  const adapted = adaptWebviewBridge(backend);
  setPageBridge({
    ...adapted,
    channel(onMessage) {
      const messages: ChannelMessage[] = [];
      const channel: BridgeChannel = new backend.Channel((message) => {
        messages.push({ at: performance.now(), message });
        for (const watcher of [...messageWatchers]) if (watcher(message)) messageWatchers.delete(watcher);
        onMessage(message);
      });
      channels.set(channel, messages);
      return channel;
    },
    invoke(command, args = {}) {
      const call: RecordedCall = { command, args, startedAt: performance.now(), settledAt: null, ok: null, value: undefined, messages: [] };
      for (const value of Object.values(args)) {
        const messages = value && typeof value === "object" ? channels.get(value) : undefined;
        if (messages) call.messages = messages;
      }
      if (command !== "test_report_line") calls.push(call);
      const settle = (ok: boolean, value: unknown) => {
        call.settledAt = performance.now();
        call.ok = ok;
        call.value = value;
      };
      return backend.invoke(command, args).then(
        (value) => {
          settle(true, value);
          return value;
        },
        (error: unknown) => {
          settle(false, error);
          throw error;
        },
      );
    },
  });
}

/** The newest recorded call of the command that has settled, optionally one started after `since`. */
export function lastCall(command: string, since = -1): RecordedCall | undefined {
  return calls.filter((call) => call.command === command && call.startedAt > since && call.settledAt !== null).at(-1);
}

/** A reply's record, whether it came bare or as an outcome's result. */
export function resultOf(value: unknown): unknown {
  if (value && typeof value === "object" && "ok" in value && "result" in value) return (value as { result: unknown }).result;
  return value;
}

/** Problems seen so far; the run fails on any. */
export function problemsSeen(): string[] {
  return [...problems];
}

// A notice whose code is the protocol's, or whose text is a schema's
// complaint, means a backend reply did not pass the page's own schemas.
const SCHEMA_COMPLAINT = /PROTOCOL_INVALID_RESPONSE|✖|Invalid input|expected .* received/;

function checkLogLine(line: Element): void {
  const code = line.querySelector(".log-code")?.textContent ?? "";
  const raw = line.querySelector(".log-raw")?.textContent ?? "";
  if (SCHEMA_COMPLAINT.test(code) || SCHEMA_COMPLAINT.test(raw)) problems.push(`notice ${code}: ${raw}`);
}

/** Watches policy violations and every log line the page shows from now on. */
export function watchProblems(): void {
  document.addEventListener("securitypolicyviolation", (event) => {
    problems.push(`policy violation ${event.violatedDirective} ${event.blockedURI}`);
  });
  const seen = new WeakSet<Element>();
  const scan = () => {
    for (const line of document.querySelectorAll(".log-line")) {
      if (seen.has(line)) continue;
      seen.add(line);
      checkLogLine(line);
    }
  };
  new MutationObserver(scan).observe(document.documentElement, { childList: true, subtree: true });
  scan();
}
