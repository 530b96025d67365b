// A page bridge over the mock backend in the same JavaScript realm. Arguments,
// replies and channel messages go through JSON as on the real wire, so a value
// the real bridge could not carry fails here too.
import type { OpenDialogOptions, PageBridge, SaveDialogOptions } from "../api/bridge";
import { createChannelRegistry } from "./channelRegistry";
import { MockRejection, type MockBackend } from "./mockBackend";

export const MOCK_FRAME_ORIGIN = "http://kvzframe.mock.invalid";

const wire = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

export interface InProcessBridge extends PageBridge {
  dialogAnswers: { open: unknown[]; save: unknown[] };
  dialogCalls: { kind: "open" | "save"; options: OpenDialogOptions | SaveDialogOptions }[];
  windowCalls: string[];
}

export interface InProcessBridgeOptions {
  /** Answers the byte-reply transport question when given; absent, the bridge cannot tell (as outside the view). */
  sharedMemory?: boolean;
}

export function createInProcessBridge(backend: MockBackend, frameOrigin = MOCK_FRAME_ORIGIN, options: InProcessBridgeOptions = {}): InProcessBridge {
  const channels = createChannelRegistry();
  const bridge: InProcessBridge = {
    ...(options.sharedMemory === undefined ? {} : { byteReplyTransport: async () => ({ sharedMemory: options.sharedMemory! }) }),
    dialogAnswers: { open: [], save: [] },
    dialogCalls: [],
    windowCalls: [],
    async invoke(command, args = {}) {
      try {
        const reply = await backend.invoke(command, wire(args), (ref, message) => channels.deliver(ref, wire(message)));
        if (reply instanceof Uint8Array) return reply.slice().buffer;
        return wire(reply) ?? null;
      } catch (error) {
        if (error instanceof MockRejection) throw wire(error.value);
        throw String(error instanceof Error ? error.message : error);
      }
    },
    channel: channels.channel,
    fileSourceUrl: (path, scheme) => `${frameOrigin}/${scheme === "kvzframe" ? "" : `${scheme}/`}${encodeURIComponent(path)}`,
    dialog: {
      async open(options) {
        bridge.dialogCalls.push({ kind: "open", options });
        const answer = bridge.dialogAnswers.open.shift() ?? null;
        if (answer instanceof Error) throw answer;
        return answer as string | string[] | null;
      },
      async save(options) {
        bridge.dialogCalls.push({ kind: "save", options });
        const answer = bridge.dialogAnswers.save.shift() ?? null;
        if (answer instanceof Error) throw answer;
        return answer as string | null;
      },
    },
    window: {
      minimize: async () => void bridge.windowCalls.push("minimize"),
      toggleMaximize: async () => void bridge.windowCalls.push("toggleMaximize"),
      close: async () => void bridge.windowCalls.push("close"),
      startDragging: async () => void bridge.windowCalls.push("startDragging"),
    },
  };
  return bridge;
}

/** A fetch that answers the mock frame origin from the backend and leaves every other URL alone. */
export function frameFetch(backend: MockBackend, frameOrigin = MOCK_FRAME_ORIGIN, fallback: typeof fetch = fetch): typeof fetch {
  return async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith(`${frameOrigin}/`)) return fallback(input, init);
    const answer = backend.frameRequest(url.slice(frameOrigin.length));
    return new Response(answer.body.slice(), { status: answer.status, headers: answer.headers });
  };
}
