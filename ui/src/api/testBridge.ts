// A scripted page bridge for unit tests: each invoke answers the next queued
// reply or rejection, and every call is kept for inspection.
import { vi } from "vitest";
import { setPageBridge, type PageBridge } from "./bridge";

export type Scripted = { reply: unknown } | { reject: unknown };

export function installScriptedBridge(options: { fileSourceUrl?: PageBridge["fileSourceUrl"] } = {}) {
  const queue: Scripted[] = [];
  const invoke = vi.fn(async (_command: string, _args?: Record<string, unknown>) => {
    const next = queue.shift() ?? { reply: null };
    if ("reject" in next) throw next.reject;
    return next.reply;
  });
  const bridge = {
    invoke,
    channel: vi.fn((onMessage: (message: unknown) => void) => ({ toJSON: () => ({ __channel: 1 }), onMessage })),
    ...(options.fileSourceUrl ? { fileSourceUrl: options.fileSourceUrl } : {}),
    dialog: { open: vi.fn(async () => null as string | string[] | null), save: vi.fn(async () => null as string | null) },
    window: {
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {}),
    },
  };
  setPageBridge(bridge as unknown as PageBridge);
  return {
    bridge,
    invoke,
    reply: (value: unknown) => queue.push({ reply: value }),
    reject: (value: unknown) => queue.push({ reject: value }),
  };
}

export function removeBridge(): void {
  setPageBridge(null);
}
