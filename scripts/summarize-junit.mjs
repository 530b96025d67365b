// Sums JUnit XML reports from every runner (CTest, Vitest, the browser tests)
// into the one closing line "N passed, N failed" (", N skipped" when any).
// Each failed case is named above that line, with the first lines of what it
// said from its first failure line on, so a CI log that shows only its tail
// still says what failed and why.
// Usage: node summarize-junit.mjs report.xml...
import { existsSync, readFileSync } from "node:fs";
import { basename } from "node:path";

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];
const kDetailedFailures = 5;
const kDetailLines = 20;

const unescape = (text) =>
  text.replace(/&(lt|gt|quot|apos|amp|#(\d+)|#x([0-9a-fA-F]+));/g, (all, name, decimal, hex) => {
    if (decimal) return String.fromCodePoint(Number(decimal));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return { lt: "<", gt: ">", quot: '"', apos: "'", amp: "&" }[name];
  });

// The case's failure message, then its failure text and output from the
// first line that reads like a failure (a script's "FAIL:", a gtest
// "Failure", an error) when there is one, else their last lines.
function failureDetail(testcase) {
  const parts = [...testcase.matchAll(/<(failure|error|system-out|system-err)\b([^>]*?)(?:\/>|>([\s\S]*?)<\/\1>)/g)];
  const lines = (text) => unescape(text).split("\n").map((line) => line.trimEnd()).filter((line) => line !== "");
  const messages = [];
  const output = [];
  for (const [, , attributes, body] of parts) {
    const message = attributes.match(/\bmessage="([^"]*)"/)?.[1];
    if (message) messages.push(...lines(message));
    if (body) output.push(...lines(body.replace(/^\s*<!\[CDATA\[|\]\]>\s*$/g, "")));
  }
  const first = output.findIndex((line) => /\bFAIL\b|Failure|[Ee]rror|failed/.test(line));
  const from = first < 0 ? Math.max(0, output.length - kDetailLines) : first;
  return [...messages, ...output.slice(from)].slice(0, kDetailLines);
}

for (const file of process.argv.slice(2)) {
  if (!existsSync(file)) {
    console.error(`[summary] missing report ${file}: counted as one failure`);
    failed += 1;
    continue;
  }
  const xml = readFileSync(file, "utf8");
  const cases = xml.match(/<testcase\b[^>]*?\/>|<testcase\b[^>]*>[\s\S]*?<\/testcase>/g) ?? [];
  for (const c of cases) {
    const head = c.slice(0, c.indexOf(">") + 1);
    if (/<(failure|error)\b/.test(c)) {
      failed += 1;
      const name = head.match(/\bname="([^"]*)"/)?.[1] ?? "(unnamed)";
      const suite = head.match(/\bclassname="([^"]*)"/)?.[1];
      failures.push({
        name: `${basename(file)}: ${suite ? `${suite} > ` : ""}${name}`,
        detail: failures.length < kDetailedFailures ? failureDetail(c) : [],
      });
    }
    else if (/<skipped\b/.test(c) || /status="(notrun|disabled|skipped)"/.test(head)) skipped += 1;
    else passed += 1;
  }
}
for (const f of failures) {
  console.log(`[summary] failed: ${f.name}`);
  for (const line of f.detail) console.log(`[summary]   ${line}`);
}
console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ""));
process.exit(failed === 0 && passed > 0 ? 0 : 1);
