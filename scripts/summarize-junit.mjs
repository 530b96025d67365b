// Sums JUnit XML reports from every runner (CTest, Vitest, the browser tests)
// into the one closing line "N passed, N failed" (", N skipped" when any).
// Usage: node summarize-junit.mjs report.xml...
import { existsSync, readFileSync } from "node:fs";

let passed = 0;
let failed = 0;
let skipped = 0;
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
    if (/<(failure|error)\b/.test(c)) failed += 1;
    else if (/<skipped\b/.test(c) || /status="(notrun|disabled|skipped)"/.test(head)) skipped += 1;
    else passed += 1;
  }
}
console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ""));
process.exit(failed === 0 && passed > 0 ? 0 : 1);
