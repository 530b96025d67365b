// Checks the package's copyright file against what the build puts into the
// program: every package the web interface's build takes from npm (those
// package-lock.json does not mark dev) falls under a Files paragraph of its
// own, so a new dependency cannot ship without its licence. Prints the
// packages it misses; exits 1 when there are any.
//   node copyright_covers_bundle.mjs <package-lock.json> <copyright>
import { readFileSync } from "node:fs";

const lock = JSON.parse(readFileSync(process.argv[2], "utf8"));
const copyright = readFileSync(process.argv[3], "utf8");

// The patterns of the Files fields (continuation lines included), as regular
// expressions: "*" matches anything, "?" one character.
const patterns = [];
for (const paragraph of copyright.split(/\n\s*\n/)) {
  const field = paragraph.match(/^Files:((?:.*)(?:\n[ \t].*)*)/m);
  if (!field) continue;
  for (const glob of field[1].trim().split(/\s+/)) {
    const source = glob.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
    patterns.push({ glob, expression: new RegExp(`^${source}$`) });
  }
}

const missing = [];
for (const [path, entry] of Object.entries(lock.packages)) {
  if (path === "" || entry.dev || entry.devOptional || entry.optional) continue;
  const file = `ui/${path}/package.json`;
  // "*" alone is the maker's own paragraph, not a dependency's.
  if (!patterns.some(({ glob, expression }) => glob !== "*" && expression.test(file))) missing.push(path);
}
for (const path of missing) console.log(`not in the copyright file: ${path} (${lock.packages[path].license})`);
console.log(`${Object.keys(lock.packages).length - 1} locked packages, ${missing.length} bundled ones missing`);
process.exit(missing.length === 0 ? 0 : 1);
