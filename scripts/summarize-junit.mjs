// Sums JUnit XML reports from every runner (CTest, Vitest, the browser tests)
// into the one closing line "N passed, N failed" (", N skipped" when any).
// Each failed case is named above that line, with the first lines of what it
// said from its first failure line on, so a CI log that shows only its tail
// still says what failed and why.
// Usage: node summarize-junit.mjs [--programs DIR] report.xml...
// "--programs DIR" says that each case of the next report is a whole test
// program whose own report of its cases is DIR/<case>.xml (the ASan
// build): its cases are counted from there. A program that failed with no
// failed case there (it crashed before writing the report, leaked at exit,
// timed out) counts as one failed case of its own; an entry with no such
// report (a script) counts as one case.
import { existsSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";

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
// "Failure", an error, a sanitizer's ERROR) when there is one, else their
// last lines.
function failureDetail(testcase) {
  const parts = [...testcase.matchAll(/<(failure|error|system-out|system-err)\b([^>]*?)(?:\/>|>([\s\S]*?)<\/\1>)/g)];
  const lines = (text) => unescape(text).split("\n").map((line) => line.trimEnd()).filter((line) => line !== "");
  const messages = [];
  const output = [];
  for (const [, , attributes, body] of parts) {
    const message = attributes.match(/\bmessage="([^"]*)"/)?.[1];
    if (message) messages.push(...lines(message));
    // GoogleTest repeats a failure's message as its text.
    const text = body?.replace(/^\s*<!\[CDATA\[|\]\]>\s*$/g, "");
    if (text && (!message || unescape(text).trim() !== unescape(message).trim())) output.push(...lines(text));
  }
  const first = output.findIndex((line) => /\bFAIL\b|Failure|[Ee]rror|ERROR|failed/.test(line));
  const from = first < 0 ? Math.max(0, output.length - kDetailLines) : first;
  return [...messages, ...output.slice(from)].slice(0, kDetailLines);
}

const testcases = (xml) => xml.match(/<testcase\b[^>]*?\/>|<testcase\b[^>]*>[\s\S]*?<\/testcase>/g) ?? [];
const attribute = (head, name) => head.match(new RegExp(`\\b${name}="([^"]*)"`))?.[1];
const headOf = (testcase) => testcase.slice(0, testcase.indexOf(">") + 1);
const isFailure = (testcase) => /<(failure|error)\b/.test(testcase);

function fail(file, testcase, note = "") {
  failed += 1;
  const head = headOf(testcase);
  const name = attribute(head, "name") ?? "(unnamed)";
  const suite = attribute(head, "classname");
  failures.push({
    name: `${basename(file)}: ${suite ? `${suite} > ` : ""}${name}${note}`,
    detail: failures.length < kDetailedFailures ? failureDetail(testcase) : [],
  });
}

function count(file, testcase) {
  if (isFailure(testcase)) fail(file, testcase);
  else if (/<skipped\b/.test(testcase) || /status="(notrun|disabled|skipped)"/.test(headOf(testcase))) skipped += 1;
  else passed += 1;
}

function countProgram(file, program, casesDir) {
  const name = attribute(headOf(program), "name") ?? "(unnamed)";
  const report = join(casesDir, `${unescape(name)}.xml`);
  // A script among the programs has no such report: it is one case itself.
  if (!existsSync(report)) {
    if (isFailure(program)) fail(file, program, " (no report of its cases)");
    else count(file, program);
    return;
  }
  const cases = testcases(readFileSync(report, "utf8"));
  for (const c of cases) count(report, c);
  if (isFailure(program) && !cases.some(isFailure)) fail(file, program, " (the program failed after its cases)");
}

const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  let casesDir = null;
  if (args[i] === "--programs") {
    casesDir = args[i + 1];
    i += 2;
  }
  const file = args[i];
  if (file === undefined) {
    console.error("[summary] --programs needs a folder and a report");
    failed += 1;
    break;
  }
  if (!existsSync(file)) {
    console.error(`[summary] missing report ${file}: counted as one failure`);
    failed += 1;
    continue;
  }
  for (const c of testcases(readFileSync(file, "utf8"))) {
    if (casesDir === null) count(file, c);
    else countProgram(file, c, casesDir);
  }
}
for (const f of failures) {
  console.log(`[summary] failed: ${f.name}`);
  for (const line of f.detail) console.log(`[summary]   ${line}`);
}
console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ""));
process.exit(failed === 0 && passed > 0 ? 0 : 1);
