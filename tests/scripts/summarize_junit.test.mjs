// The closing summary of a test run on reports shaped like CTest's and
// Vitest's: its counts decide whether CI passes, and its failure lines are
// all a cut CI log may keep.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const script = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/summarize-junit.mjs");

// Writes the reports (a name, or a path under the test's folder, to its
// text; null leaves it missing) and runs the summary on the arguments, where
// "{dir}/" stands for that folder; by default every report in turn.
function summarize(reports, args = Object.keys(reports).map((name) => `{dir}/${name}`)) {
  const folder = mkdtempSync(join(tmpdir(), "lq-summary-"));
  try {
    for (const [name, xml] of Object.entries(reports)) {
      if (xml === null) continue;
      mkdirSync(dirname(join(folder, name)), { recursive: true });
      writeFileSync(join(folder, name), xml);
    }
    const paths = args.map((arg) => arg.replace("{dir}", folder));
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

// The ASan build runs each suite as one program; GoogleTest's own report
// of the program holds its cases.
const programs = `<testsuite name="(empty)" tests="5">
	<testcase name="suite_a" classname="suite_a" status="run"><system-out>ok</system-out></testcase>
	<testcase name="suite_b" classname="suite_b" status="fail"><failure message=""/><system-out>[  FAILED  ] Suite.Fails</system-out></testcase>
	<testcase name="suite_c" classname="suite_c" status="fail"><failure message=""/>
		<system-out>[ RUN      ] Suite.Frees
==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020
</system-out></testcase>
	<testcase name="suite_d" classname="suite_d" status="fail"><failure message=""/>
		<system-out>[  PASSED  ] 1 test.
==13==ERROR: LeakSanitizer: detected memory leaks
</system-out></testcase>
	<testcase name="a_script" classname="a_script" status="run"><system-out>ok</system-out></testcase>
</testsuite>`;

const gtestReport = (cases) => `<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="${cases.length}" name="AllTests">
  <testsuite name="Suite" tests="${cases.length}">
${cases.join("\n")}
  </testsuite>
</testsuites>`;
const gtestPassed = `    <testcase name="Passes" file="a.cpp" line="2" status="run" result="completed" time="0" classname="Suite" />`;
const gtestSkipped = `    <testcase name="Skips" status="run" result="skipped" time="0" classname="Suite">
      <skipped message="a.cpp:4&#x0A;no root"><![CDATA[a.cpp:4
no root]]></skipped>
    </testcase>`;
const gtestDisabled = `    <testcase name="DISABLED_Off" status="notrun" result="suppressed" time="0" classname="Suite" />`;
const gtestFailed = `    <testcase name="Fails" status="run" result="completed" time="0" classname="Suite">
      <failure message="a.cpp:3&#x0A;Expected equality of these values:&#x0A;  2&#x0A;  3&#x0A;a &lt;note&gt; &amp; more" type=""><![CDATA[a.cpp:3
Expected equality of these values:
  2
  3
a <note> & more]]></failure>
    </testcase>`;

test("counts a whole program's cases from its own report and a program that failed outside them once", () => {
  const { status, lines } = summarize(
    {
      "ctest-asan.xml": programs,
      "cases/suite_a.xml": gtestReport([gtestPassed, gtestSkipped, gtestDisabled]),
      "cases/suite_b.xml": gtestReport([gtestPassed, gtestFailed]),
      "cases/suite_d.xml": gtestReport([gtestPassed]),
      "vitest.xml": vitest,
    },
    ["--programs", "{dir}/cases", "{dir}/ctest-asan.xml", "{dir}/vitest.xml"],
  );
  assert.equal(status, 1);
  assert.deepEqual(lines, [
    "[summary] failed: suite_b.xml: Suite > Fails",
    "[summary]   a.cpp:3",
    "[summary]   Expected equality of these values:",
    "[summary]     2",
    "[summary]     3",
    "[summary]   a <note> & more",
    "[summary] failed: ctest-asan.xml: suite_c > suite_c (no report of its cases)",
    "[summary]   ==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
    "[summary] failed: ctest-asan.xml: suite_d > suite_d (the program failed after its cases)",
    "[summary]   ==13==ERROR: LeakSanitizer: detected memory leaks",
    "[summary] failed: vitest.xml: src/a.test.ts > counts",
    "[summary]   expected 2 to be 3",
    "[summary]   AssertionError: expected 2 to be 3",
    "[summary]    ❯ src/a.test.ts:10:5",
    "5 passed, 4 failed, 3 skipped",
  ]);
});
