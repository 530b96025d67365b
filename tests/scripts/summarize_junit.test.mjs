// The closing summary of a test run on reports shaped like CTest's and
// Vitest's: its counts decide whether CI passes, and its failure lines are
// all a cut CI log may keep.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const script = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/summarize-junit.mjs");

function summarize(reports) {
  const folder = mkdtempSync(join(tmpdir(), "lq-summary-"));
  try {
    const paths = Object.entries(reports).map(([name, xml]) => {
      const path = join(folder, name);
      if (xml !== null) writeFileSync(path, xml);
      return path;
    });
    const run = spawnSync(process.execPath, [script, ...paths], { encoding: "utf8" });
    return { status: run.status, lines: run.stdout.trimEnd().split("\n") };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const ctest = `<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" failures="1">
	<testcase name="script_e2e" classname="script_e2e" time="3" status="fail">
		<failure message=""/>
		<system-out>starting &lt;app&gt;
FAIL: the page script failed &amp; stopped
--- stdout of app
[test] script failed: {&quot;code&quot;:&quot;BUSY&quot;}
</system-out>
	</testcase>
	<testcase name="quiet" classname="quiet" time="0" status="run">
		<system-out></system-out>
	</testcase>
	<testcase name="off" classname="off" time="0" status="disabled"/>
	<testcase name="after" classname="after" time="0" status="run">
		<system-out>ok</system-out>
	</testcase>
</testsuite>`;

const vitest = `<?xml version="1.0" encoding="UTF-8" ?>
<testsuites name="vitest tests" tests="3" failures="1">
    <testsuite name="src/a.test.ts" tests="3">
        <testcase classname="src/a.test.ts" name="draws" time="0.1">
        </testcase>
        <testcase classname="src/a.test.ts" name="counts" time="0.1">
            <failure message="expected 2 to be 3" type="AssertionError">
AssertionError: expected 2 to be 3
 ❯ src/a.test.ts:10:5
            </failure>
        </testcase>
        <testcase classname="src/a.test.ts" name="later" time="0">
            <skipped/>
        </testcase>
    </testsuite>
</testsuites>`;

test("counts every runner's cases and names each failure with its first failure lines", () => {
  const { status, lines } = summarize({ "ctest.xml": ctest, "vitest.xml": vitest });
  assert.equal(status, 1);
  assert.deepEqual(lines, [
    "[summary] failed: ctest.xml: script_e2e > script_e2e",
    "[summary]   FAIL: the page script failed & stopped",
    "[summary]   --- stdout of app",
    '[summary]   [test] script failed: {"code":"BUSY"}',
    "[summary] failed: vitest.xml: src/a.test.ts > counts",
    "[summary]   expected 2 to be 3",
    "[summary]   AssertionError: expected 2 to be 3",
    "[summary]    ❯ src/a.test.ts:10:5",
    "3 passed, 2 failed, 2 skipped",
  ]);
});

test("passes only with passed cases, no failure and every report present", () => {
  const passing = ctest.replace(/<testcase name="script_e2e"[\s\S]*?<\/testcase>/, "");
  const cases = [
    { reports: { "ctest.xml": passing }, status: 0, last: "2 passed, 0 failed, 1 skipped" },
    { reports: { "ctest.xml": passing, "gone.xml": null }, status: 1, last: "2 passed, 1 failed, 1 skipped" },
    { reports: { "empty.xml": "<testsuite/>" }, status: 1, last: "0 passed, 0 failed" },
  ];
  for (const { reports, status, last } of cases) {
    const run = summarize(reports);
    assert.equal(run.status, status, JSON.stringify(reports));
    assert.equal(run.lines.at(-1), last);
  }
});

test("keeps a long failure to its first lines and details only the first few failures", () => {
  const output = Array.from({ length: 60 }, (_, i) => `line ${i}`).join("\n");
  const failing = (name) =>
    `<testcase name="${name}" classname="${name}" status="fail"><failure message=""/>` +
    `<system-out>${output}\nFAIL: ${name}\n${output}</system-out></testcase>`;
  const xml = `<testsuite>${Array.from({ length: 7 }, (_, i) => failing(`t${i}`)).join("")}</testsuite>`;
  const { lines } = summarize({ "many.xml": xml });
  const named = lines.filter((line) => line.startsWith("[summary] failed: "));
  assert.equal(named.length, 7);
  const detail = lines.filter((line) => line.startsWith("[summary]   "));
  assert.equal(detail.length, 5 * 20);
  assert.equal(detail[0], "[summary]   FAIL: t0");
  assert.equal(lines.at(-1), "0 passed, 7 failed");
});
