// Serves the built page and the mock backend on 127.0.0.1 for browser tests:
// one origin for the page (with the application's content-security policy and
// the invoke endpoint), another standing in for the frame scheme's host form.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import type { AddressInfo } from "node:net";
import { MockBackend, MockRejection } from "./mockBackend";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
};

export function contentSecurityPolicy(frameOrigin: string): string {
  return [
    "default-src 'self'",
    `connect-src 'self' kvzframe: ${frameOrigin}`,
    `img-src 'self' data: blob: kvzframe: ${frameOrigin}`,
    "style-src 'self' 'unsafe-inline'",
  ].join("; ");
}

/** A scripted answer of a native dialog: a path, a list of paths, null (cancelled) or a rejection. */
export type DialogAnswer = string | string[] | null | { reject: string };

export interface MockServer {
  pageOrigin: string;
  frameOrigin: string;
  invokeUrl: string;
  backend: MockBackend;
  windowCalls: string[];
  /** Answers the page's dialogs take in order; an empty queue answers null. */
  dialogAnswers: { open: DialogAnswer[]; save: DialogAnswer[] };
  dialogCalls: { kind: "open" | "save"; options: unknown }[];
  close(): Promise<void>;
}

async function readBody(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

function listen(server: Server): Promise<string> {
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`)),
  );
}

export interface ExtraFile {
  type: string;
  body: string;
}

export async function startMockServer(options: {
  distDir: string;
  backend?: MockBackend;
  /** Further pages served beside the build (test pages), by path. */
  extraFiles?: Record<string, ExtraFile>;
}): Promise<MockServer> {
  const backend = options.backend ?? new MockBackend();
  const windowCalls: string[] = [];
  const dialogAnswers: MockServer["dialogAnswers"] = { open: [], save: [] };
  const dialogCalls: MockServer["dialogCalls"] = [];
  let frameOrigin = "";

  async function invoke(request: IncomingMessage, response: ServerResponse) {
    const { command, args } = JSON.parse(await readBody(request)) as { command: string; args: unknown };
    const messages: { channel: unknown; message: unknown }[] = [];
    const answer = (outcome: "ok" | "rejected", value: unknown) => {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ outcome, value: value ?? null, messages }));
    };
    if (command.startsWith("window:")) {
      windowCalls.push(command.slice("window:".length));
      return answer("ok", null);
    }
    if (command === "dialog:open" || command === "dialog:save") {
      const kind = command === "dialog:open" ? "open" : "save";
      dialogCalls.push({ kind, options: args });
      const scripted = dialogAnswers[kind].shift() ?? null;
      if (scripted !== null && typeof scripted === "object" && !Array.isArray(scripted)) return answer("rejected", scripted.reject);
      return answer("ok", scripted);
    }
    try {
      const reply = await backend.invoke(command, args, (channel, message) => messages.push({ channel, message }));
      if (reply instanceof Uint8Array) {
        response.writeHead(200, { "Content-Type": "application/octet-stream" });
        return response.end(reply);
      }
      answer("ok", reply);
    } catch (error) {
      answer("rejected", error instanceof MockRejection ? error.value : String(error));
    }
  }

  async function page(request: IncomingMessage, response: ServerResponse) {
    const path = new URL(request.url ?? "/", "http://page").pathname;
    if (request.method === "POST" && path === "/__bridge/invoke") return invoke(request, response);
    const extra = options.extraFiles?.[path];
    if (extra) {
      const headers: Record<string, string> = { "Content-Type": extra.type };
      if (extra.type.startsWith("text/html")) headers["Content-Security-Policy"] = contentSecurityPolicy(frameOrigin);
      response.writeHead(200, headers).end(extra.body);
      return;
    }
    if (path === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    const file = normalize(join(options.distDir, path === "/" ? "index.html" : decodeURIComponent(path)));
    if (!file.startsWith(options.distDir + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const type = CONTENT_TYPES[extname(file)] ?? "application/octet-stream";
      const headers: Record<string, string> = { "Content-Type": type };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = contentSecurityPolicy(frameOrigin);
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  }

  function frames(request: IncomingMessage, response: ServerResponse) {
    const answer = backend.frameRequest(request.url ?? "/");
    response.writeHead(answer.status, answer.headers).end(answer.body);
  }

  const pageServer = createServer((request, response) => {
    page(request, response).catch((error: unknown) => response.writeHead(500).end(String(error)));
  });
  const frameServer = createServer(frames);
  const pageOrigin = await listen(pageServer);
  frameOrigin = await listen(frameServer);
  const close = (server: Server) => new Promise<void>((resolve) => server.close(() => resolve()));
  return {
    pageOrigin,
    frameOrigin,
    invokeUrl: `${pageOrigin}/__bridge/invoke`,
    backend,
    windowCalls,
    dialogAnswers,
    dialogCalls,
    close: async () => {
      pageServer.closeAllConnections();
      frameServer.closeAllConnections();
      await Promise.all([close(pageServer), close(frameServer)]);
    },
  };
}
