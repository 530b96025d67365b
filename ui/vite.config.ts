import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

// Modules that both pages share go into one chunk named "styles": the React
// runtime, internationalisation with its catalogues and the shared controls.
// The backend's asset map lists exactly the files this build writes.
function sharedChunk(id: string): string | undefined {
  const shared = [
    "/node_modules/react/",
    "/node_modules/react-dom/",
    "/node_modules/scheduler/",
    "/node_modules/i18next",
    "/node_modules/react-i18next/",
    "/node_modules/@radix-ui/",
    "/node_modules/clsx/",
    "/node_modules/tailwind-merge/",
    "/src/i18n/",
    "/src/ui/",
  ];
  return shared.some((part) => id.includes(part)) ? "styles" : undefined;
}

const fileNames = {
  entryFileNames: "assets/[name]-[hash].js",
  chunkFileNames: "assets/[name]-[hash].js",
  assetFileNames: "assets/[name]-[hash][extname]",
};

// The backend embeds dist/ as a resource and serves it from its own scheme,
// so asset URLs stay relative and nothing is inlined as a data: URL (the
// page's content-security policy would refuse it).
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    // The asset map fixes the chunks, so their size is not a reason to split.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: { pelvaron: page("index.html"), mcap: page("mcap.html") },
      output: { ...fileNames, manualChunks: sharedChunk },
      onwarn(warning, warn) {
        // zod ships pure-call comments in places Rollup ignores; harmless.
        if (warning.code === "INVALID_ANNOTATION" && warning.id?.includes("/node_modules/zod/")) return;
        warn(warning);
      },
    },
  },
  worker: {
    format: "es",
    rollupOptions: { output: fileNames },
  },
  test: {
    // Each file gets a fresh environment either way; the unit files spend
    // most of their time starting one, and a worker thread starts with a
    // fifth less work than a process. The browser files keep a process each.
    pool: "threads",
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          globals: true,
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}"],
          // A guard against a test that never ends, not a speed limit: on a
          // busy machine a file that spawns the recording rig or renders a
          // whole screen takes many times its quiet-machine time.
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          globals: true,
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          globalSetup: ["tests/browser/globalSetup.ts"],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          fileParallelism: false,
          pool: "forks",
        },
      },
    ],
  },
});
