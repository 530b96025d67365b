import { afterEach, describe, expect, it, vi } from "vitest";
import { WEBVIEW_GLOBAL, isDesktopRuntime, pageBridge, type WebviewBridge } from "./bridge";

// The backend's web view injects its own object; the call layer sees it
// through the PageBridge shape.
describe("the injected web-view bridge", () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>)[WEBVIEW_GLOBAL];
  });

  it("is presented as a PageBridge", async () => {
    const invoke = vi.fn(async () => "ok");
    class Channel {
      constructor(public onmessage: (message: unknown) => void) {}
      toJSON() {
        return { __lqChannel: 1 };
      }
    }
    const raw: WebviewBridge = {
      invoke,
      Channel,
      convertFileSrc: (path, scheme) => `${scheme}://localhost/${encodeURIComponent(path)}`,
      dialog: { open: async () => null, save: async () => null },
      window: {
        minimize: async () => {},
        toggleMaximize: async () => {},
        close: async () => {},
        startDragging: async () => {},
      },
    };
    expect(isDesktopRuntime()).toBe(false);
    (globalThis as Record<string, unknown>)[WEBVIEW_GLOBAL] = raw;
    const bridge = pageBridge();
    expect(bridge).not.toBeNull();
    expect(isDesktopRuntime()).toBe(true);
    expect(pageBridge()).toBe(bridge);

    await expect(bridge!.invoke("get_diagnostics")).resolves.toBe("ok");
    expect(invoke).toHaveBeenCalledWith("get_diagnostics", {});
    const received: unknown[] = [];
    const channel = bridge!.channel((m) => received.push(m));
    expect(JSON.stringify({ onProgress: channel })).toBe('{"onProgress":{"__lqChannel":1}}');
    (channel as unknown as Channel).onmessage({ sentBytes: 1 });
    expect(received).toEqual([{ sentBytes: 1 }]);
    expect(bridge!.fileSourceUrl("7/1", "kvzframe")).toBe("kvzframe://localhost/7%2F1");
  });
});
