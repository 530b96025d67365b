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
  /^\/assets\/pointcloud-[A-Za-z0-9_-]{8}\.js$/,
];

const chunk = (prefix: string) => {
  const name = readdirSync(join(distDir, "assets")).find((file) => file.startsWith(`${prefix}-`) && file.endsWith(".js"));
  if (!name) throw new Error(`no ${prefix} chunk`);
  return { name, text: readFileSync(join(distDir, "assets", name), "utf8") };
};
// Text only three.js's renderer carries, kept by minification.
const THREE_RENDERER = "THREE.WebGLRenderer";

describe("the build", () => {
  it("writes exactly the ten files the backend embeds", () => {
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

  it("keeps three.js out of what the page loads at start: only the point-cloud chunk holds it, fetched on demand", () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    const cloud = chunk("pointcloud");
    expect(cloud.text).toContain(THREE_RENDERER);
    for (const name of ["pelvaron", "styles"]) expect(chunk(name).text, name).not.toContain(THREE_RENDERER);
    expect(html).not.toContain(cloud.name);
    expect(chunk("pelvaron").text).not.toMatch(/from\s*["'`]\.\/pointcloud-/);
    expect(chunk("pelvaron").text).toMatch(new RegExp(`import\\(["'\`][^"'\`]*${cloud.name.replace(".", "\\.")}`));
  });
});
