// @vitest-environment node
// Every catalogue key written literally in the page's code (views, call layer,
// mock backend) must have a text in both languages.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { en } from "./en";
import { zhCN } from "./zh-CN";

const srcDir = fileURLToPath(new URL("..", import.meta.url));
const groups = Object.keys(en).join("|");
const literalKey = new RegExp(`["'\`]((?:${groups})(?:\\.[A-Za-z0-9_]+)+)["'\`]`, "g");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    const isSource = /\.(ts|tsx)$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name);
    return isSource && !path.includes(`${join("src", "i18n")}`) ? [path] : [];
  });
}

function lookup(tree: object, key: string): unknown {
  return key.split(".").reduce<unknown>((node, name) => (node as Record<string, unknown> | undefined)?.[name], tree);
}

const hasText = (tree: object, key: string) =>
  typeof lookup(tree, key) === "string" || typeof lookup(tree, `${key}_other`) === "string";

describe("keys used in the code", () => {
  const used = new Map<string, string>();
  for (const file of sources(srcDir)) {
    for (const match of readFileSync(file, "utf8").matchAll(literalKey)) used.set(match[1], file);
  }

  it("are found", () => {
    expect(used.size).toBeGreaterThan(20);
    expect(used.has("errors.protocolInvalidResponse")).toBe(true);
    expect(used.has("actions.retry")).toBe(true);
  });

  it("exist in both catalogues", () => {
    const missing = [...used]
      .filter(([key]) => !hasText(en, key) || !hasText(zhCN, key))
      .map(([key, file]) => `${key} (${file})`);
    expect(missing).toEqual([]);
  });
});
