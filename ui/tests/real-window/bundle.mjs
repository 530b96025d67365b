// Bundles the page driver into one script for the test executable's
// --user-script, with the run's configuration built in.
//   node bundle.mjs <out.js> '<config JSON>'
import { build } from "esbuild";
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const [out, configJson] = process.argv.slice(2);
if (!out || !configJson) {
  console.error("usage: node bundle.mjs <out.js> '<config JSON>'");
  process.exit(2);
}
const result = await build({
  entryPoints: [fileURLToPath(new URL("./driver.ts", import.meta.url))],
  bundle: true,
  format: "iife",
  target: "es2022",
  write: false,
  define: { DRIVER_CONFIG: JSON.stringify(JSON.parse(configJson)) },
});
writeFileSync(out, result.outputFiles[0].text);
