// Debian's Chromium driven by playwright-core, always with a fresh empty profile.
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build as esbuild } from "esbuild";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { startMockServer, type ExtraFile, type MockServer } from "../../src/mock/mockServer";
import { distDir, resultsDir, uiRoot } from "./paths";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Bundles a module of ours into one script that can run inside the page. */
export async function bundleForPage(contents: string, define: Record<string, unknown> = {}): Promise<string> {
  const result = await esbuild({
    stdin: { contents, resolveDir: uiRoot, loader: "tsx" },
    jsx: "automatic",
    bundle: true,
    format: "iife",
    write: false,
    target: "es2022",
    define: Object.fromEntries(Object.entries(define).map(([key, value]) => [key, JSON.stringify(value)])),
  });
  return result.outputFiles[0].text;
}

export interface BrowserRig {
  server: MockServer;
  context: BrowserContext;
  page: Page;
  /** Problems the page reported: console errors, uncaught errors, policy violations. */
  problems: string[];
  screenshot(name: string): Promise<string>;
  /** Chromium's DevTools session on the page, for what the page itself cannot see. */
  cdp(): ReturnType<BrowserContext["newCDPSession"]>;
  close(): Promise<void>;
}

export interface RigOptions {
  /** The bridge's answer to the byte-reply transport question; absent, it cannot tell. */
  sharedMemory?: boolean;
  /** Further Chromium flags (software WebGL, for one). */
  args?: string[];
  /** Without the page bridge the page runs as in a plain browser (fixture mode). */
  bridge?: boolean;
}

export async function openRig(extraFiles: Record<string, ExtraFile> = {}, options: RigOptions = {}): Promise<BrowserRig> {
  const server = await startMockServer({ distDir, extraFiles });
  const bridge = await bundleForPage(`import { installHttpBridge } from "./src/mock/httpBridge"; installHttpBridge();`, {
    MOCK_BRIDGE_CONFIG: { invokeUrl: server.invokeUrl, frameOrigin: server.frameOrigin, sharedMemory: options.sharedMemory },
  });
  const profile = await mkdtemp(join(tmpdir(), "lumiquart-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...(options.args ?? [])],
    viewport: { width: 1280, height: 800 },
  });
  if (options.bridge !== false) await context.addInitScript({ content: bridge });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page: ${error.message}`));
  await mkdir(resultsDir, { recursive: true });
  return {
    server,
    context,
    page,
    problems,
    async screenshot(name) {
      const path = join(resultsDir, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    },
    cdp: () => context.newCDPSession(page),
    async close() {
      await context.close();
      await server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
