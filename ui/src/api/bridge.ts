// The page bridge: the one object the backend injects into our own page. Every
// backend call, progress channel, frame URL, native dialog and window control
// goes through it, so this file is the only place that knows its name.

export interface BridgeChannel {
  /** Serialises as the channel reference when passed inside an argument object. */
  toJSON(): unknown;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface PageBridge {
  /**
   * Calls a named command with one argument object; rejects with the backend's error value.
   * `into`: a buffer the caller has done with, which a byte reply of exactly its size may be written into.
   */
  invoke(command: string, args?: Record<string, unknown>, into?: ArrayBuffer): Promise<unknown>;
  /** A channel whose messages the backend sends in order, before the command's reply. */
  channel(onMessage: (message: unknown) => void): BridgeChannel;
  /** The URL under which a custom scheme serves `path` to this page. */
  fileSourceUrl(path: string, scheme: string): string;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
  };
  window: {
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    close(): Promise<void>;
    startDragging(): Promise<void>;
  };
  /** Whether byte replies reach the page through shared memory now; absent means they do not. */
  byteReplyTransport?(): Promise<ByteReplyTransport>;
}

export interface ByteReplyTransport {
  sharedMemory: boolean;
}

export const BRIDGE_GLOBAL = "__LUMIQUART_BRIDGE__";

/** The object the desktop backend's web view injects into our page. */
export const WEBVIEW_GLOBAL = "__LQ_WEBVIEW__";

/** The injected object's own shape; `pageBridge()` presents it as a PageBridge. */
export interface WebviewBridge {
  invoke(command: string, args: Record<string, unknown>, into?: ArrayBuffer): Promise<unknown>;
  Channel: new (onMessage: (message: unknown) => void) => BridgeChannel;
  convertFileSrc(path: string, scheme: string): string;
  dialog: PageBridge["dialog"];
  window: PageBridge["window"];
  byteReplies?(): Promise<ByteReplyTransport>;
}

type BridgeHost = { [BRIDGE_GLOBAL]?: PageBridge; [WEBVIEW_GLOBAL]?: WebviewBridge };

function host(): BridgeHost {
  return globalThis as unknown as BridgeHost;
}

export function adaptWebviewBridge(raw: WebviewBridge): PageBridge {
  return Object.freeze({
    invoke: (command: string, args?: Record<string, unknown>, into?: ArrayBuffer) =>
      into === undefined ? raw.invoke(command, args ?? {}) : raw.invoke(command, args ?? {}, into),
    channel: (onMessage: (message: unknown) => void) => new raw.Channel(onMessage),
    fileSourceUrl: (path: string, scheme: string) => raw.convertFileSrc(path, scheme),
    dialog: raw.dialog,
    window: raw.window,
    ...(typeof raw.byteReplies === "function" ? { byteReplyTransport: () => raw.byteReplies!() } : {}),
  });
}

let adapted: { raw: WebviewBridge; bridge: PageBridge } | null = null;

/** The bridge when the page runs inside the desktop application, else null. */
export function pageBridge(): PageBridge | null {
  const installed = host()[BRIDGE_GLOBAL];
  if (installed) return installed;
  const raw = host()[WEBVIEW_GLOBAL];
  if (!raw) return null;
  if (adapted?.raw !== raw) adapted = { raw, bridge: adaptWebviewBridge(raw) };
  return adapted.bridge;
}

export function isDesktopRuntime(): boolean {
  return pageBridge() !== null;
}

/** The bridge, for code paths that only run inside the desktop application. */
export function requireBridge(): PageBridge {
  const bridge = pageBridge();
  if (!bridge) throw new Error("the desktop runtime bridge is not available");
  return bridge;
}

/** Installs or removes a bridge; used by the mock backend and tests. */
export function setPageBridge(bridge: PageBridge | null): void {
  if (bridge) host()[BRIDGE_GLOBAL] = bridge;
  else delete host()[BRIDGE_GLOBAL];
}
