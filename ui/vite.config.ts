import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The backend embeds dist/ as a resource and serves it from its own scheme,
// so asset URLs stay relative and nothing is inlined as a data: URL (the
// page's content-security policy would refuse it).
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    globals: true,
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
