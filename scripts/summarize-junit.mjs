// Sums JUnit XML reports from every runner (CTest, Vitest, the browser tests)
// into the one closing line "N passed, N failed" (", N skipped" when any).
// Each failed case is named above that line, so a CI log that shows only its
// tail still says what to look at.
// Usage: node summarize-junit.mjs report.xml...
import { existsSync, readFileSync } from "node:fs";
import { basename } from "node:path";

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];
for (const file of process.argv.slice(2)) {
  if (!existsSync(file)) {
    console.error(`[summary] missing report ${file}: counted as one failure`);
    failed += 1;
    continue;
  }
  const xml = readFileSync(file, "utf8");
  const cases = xml.match(/<testcase\b[\s\S]*?(?:\/>|<\/testcase>)/g) ?? [];
  for (const c of cases) {
    const head = c.slice(0, c.indexOf(">") + 1);
    if (/<(failure|error)\b/.test(c)) {
      failed += 1;
      const name = head.match(/\bname="([^"]*)"/)?.[1] ?? "(unnamed)";
      const suite = head.match(/\bclassname="([^"]*)"/)?.[1];
      failures.push(`${basename(file)}: ${suite ? `${suite} > ` : ""}${name}`);
    }
    else if (/<skipped\b/.test(c) || /status="(notrun|disabled|skipped)"/.test(head)) skipped += 1;
    else passed += 1;
  }
}
for (const f of failures) console.log(`[summary] failed: ${f}`);
console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ""));
process.exit(failed === 0 && passed > 0 ? 0 : 1);
