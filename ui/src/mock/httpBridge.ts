// The page bridge the browser tests inject: it carries each invoke to the mock
// backend over HTTP on the page's own origin and points frame URLs at the mock
// frame server, so the built page runs unchanged against the simulated camera.
import { BRIDGE_GLOBAL, type OpenDialogOptions, type PageBridge, type SaveDialogOptions } from "../api/bridge";
import { createChannelRegistry } from "./channelRegistry";

export interface HttpBridgeConfig {
  invokeUrl: string;
  frameOrigin: string;
  /** The answer to the byte-reply transport question; absent, the bridge cannot tell. */
  sharedMemory?: boolean;
}

interface InvokeAnswer {
  outcome: "ok" | "rejected";
  value: unknown;
  messages: { channel: unknown; message: unknown }[];
}

export function createHttpBridge(config: HttpBridgeConfig): PageBridge {
  const channels = createChannelRegistry();
  const post = (command: string, args: unknown) =>
    fetch(config.invokeUrl, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ command, args }) });
  const windowCall = (name: string) => async () => void (await post(`window:${name}`, {}));
  async function invoke(command: string, args: unknown) {
    const response = await post(command, args);
    if (response.headers.get("Content-Type") === "application/octet-stream") return response.arrayBuffer();
    const answer = (await response.json()) as InvokeAnswer;
    for (const { channel, message } of answer.messages) channels.deliver(channel, message);
    if (answer.outcome === "rejected") throw answer.value;
    return answer.value;
  }
  return Object.freeze({
    ...(config.sharedMemory === undefined ? {} : { byteReplyTransport: async () => ({ sharedMemory: config.sharedMemory! }) }),
    invoke: (command: string, args: Record<string, unknown> = {}) => invoke(command, args),
    channel: channels.channel,
    fileSourceUrl: (path: string) => `${config.frameOrigin}/${encodeURIComponent(path)}`,
    // The mock server answers each dialog from its scripted queue.
    dialog: Object.freeze({
      open: (options: OpenDialogOptions) => invoke("dialog:open", options) as Promise<string | string[] | null>,
      save: (options: SaveDialogOptions) => invoke("dialog:save", options) as Promise<string | null>,
    }),
    window: Object.freeze({
      minimize: windowCall("minimize"),
      toggleMaximize: windowCall("toggleMaximize"),
      close: windowCall("close"),
      startDragging: windowCall("startDragging"),
    }),
  });
}

declare const MOCK_BRIDGE_CONFIG: HttpBridgeConfig;

/** Entry of the injected script: installs the bridge before the page's own scripts run. */
export function installHttpBridge(): void {
  Object.defineProperty(globalThis, BRIDGE_GLOBAL, { value: createHttpBridge(MOCK_BRIDGE_CONFIG), enumerable: false });
}
