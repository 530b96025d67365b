// Browser tests load the built page; rebuild it first when any source is newer
// than the last build, so a plain `vitest run` never tests a stale page.
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";
import { distDir, uiRoot } from "./paths";

function newestSource(path: string): number {
  const stat = statSync(path);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newestSource(join(path, name))));
}

export default async function setup(): Promise<void> {
  const built = join(distDir, "index.html");
  const sources = ["src", "index.html", "mcap.html", "vite.config.ts", "package-lock.json"].map((name) => join(uiRoot, name));
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...sources.map(newestSource))) return;
  await build({ root: uiRoot, logLevel: "warn" });
}
