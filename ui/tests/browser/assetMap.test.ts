import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { distDir } from "./paths";

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files(join(dir, entry.name)) : [`/${relative(distDir, join(dir, entry.name))}`],
  );
}

const ASSET_MAP = [
  /^\/index\.html$/,
  /^\/mcap\.html$/,
  /^\/assets\/pelvaron-[A-Za-z0-9_-]{8}\.js$/,
  /^\/assets\/styles-[A-Za-z0-9_-]{8}\.js$/,
  /^\/assets\/styles-[A-Za-z0-9_-]{8}\.css$/,
  /^\/assets\/mcap-[A-Za-z0-9_-]{8}\.js$/,
  /^\/assets\/mcap-[A-Za-z0-9_-]{8}\.css$/,
  /^\/assets\/reader\.worker-[A-Za-z0-9_-]{8}\.js$/,
  /^\/assets\/prepare\.worker-[A-Za-z0-9_-]{8}\.js$/,
];

describe("the build", () => {
  it("writes exactly the nine files the backend embeds", () => {
    const built = files(distDir).sort();
    expect(built).toHaveLength(ASSET_MAP.length);
    for (const pattern of ASSET_MAP) expect(built.filter((path) => pattern.test(path)), String(pattern)).toHaveLength(1);
  });

  it("links the main chunk, the shared chunk and the style sheet from index.html", () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta name="theme-color" content="#f4f4f3" \/>/);
    expect(html).toMatch(/<title>Lumiquart Tool<\/title>/);
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/pelvaron-[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="modulepreload" crossorigin href="\.\/assets\/styles-[^"]+\.js">/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\.\/assets\/styles-[^"]+\.css">/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
  });
});
