// What the harness echoes of the snapshots, its short texts, and how it
// reads its environment.

#include <gtest/gtest.h>

#include "app/autorun/environment.h"
#include "app/autorun/report.h"
#include "app/autorun/tests/fake_host.h"

namespace autorun::testing {
namespace {

// take() returns the collected lines and empties the list, so each step is checked alone.
struct Printed {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// One SnapshotEcho keeps its state across calls. Log lines come first, then the changed fields.
// Later calls echo only log lines beyond those already seen, and fields whose text differs from
// what was last echoed.
TEST(AutorunEcho, NewLogLinesAndChangedFieldsOnly) {
  SnapshotEcho echo;
  Printed out;
  Value first = Snap{.state = "RUNNING", .log = {"moving to near/center", "", "captured 1"}}.json();
  first["progress"] = "1/15";
  first["label"] = "near/center";
  echo_snapshot(echo, first, out.sink());
  EXPECT_EQ(out.take(), (std::vector<std::string>{"moving to near/center", "captured 1",
                                                   "[autorun] state: Calibrating (RUNNING)", "[autorun] progress: 1/15",
                                                   "[autorun] current pose: near/center"}));

  // The same line twice where it was once: echoed once more; the blank
  // line never; unchanged fields stay quiet, the changed one is echoed.
  Value second = first;
  second["log"] = {"moving to near/center", "", "captured 1", "", "captured 1"};
  second["progress"] = "2/15";
  echo_snapshot(echo, second, out.sink());
  EXPECT_EQ(out.take(), (std::vector<std::string>{"captured 1", "[autorun] progress: 2/15"}));

  echo_snapshot(echo, second, out.sink());
  EXPECT_TRUE(out.take().empty());

  // A state without its label reads alone; a field that empties is not
  // echoed, nor is its return to the text echoed last.
  Value third = second;
  third["state_label"] = "";
  third["state"] = "COMPUTING";
  third["progress"] = "";
  echo_snapshot(echo, third, out.sink());
  EXPECT_EQ(out.take(), (std::vector<std::string>{"[autorun] state: COMPUTING"}));
  // Fields are echoed as message, readout, result, then upload, whatever order they were set in.
  third["progress"] = "2/15";
  third["result"]["line"] = "run ok";
  third["deploy"]["line"] = "uploading";
  third["readout"] = "baseline 50.01 mm";
  third["message"] = "computing";
  echo_snapshot(echo, third, out.sink());
  EXPECT_EQ(out.take(), (std::vector<std::string>{"[autorun] message: computing",
                                                   "[autorun] readout: baseline 50.01 mm",
                                                   "[autorun] result: run ok", "[autorun] upload: uploading"}));
}

// Non-string log entries, and a state, progress or result of another type, print nothing rather
// than failing.
TEST(AutorunEcho, KeysOfAnotherTypeReadAsEmpty) {
  SnapshotEcho echo;
  Printed out;
  const Value odd{{"log", {1, "kept", nullptr}}, {"state", 3}, {"progress", 0.5}, {"result", "ok"}};
  echo_snapshot(echo, odd, out.sink());
  EXPECT_EQ(out.take(), std::vector<std::string>{"kept"});
}

// Waits print in the largest whole unit. For example, 2400 ms truncates to 2s and 300 s reads
// 5min.
TEST(AutorunTexts, WaitsAndSummary) {
  EXPECT_EQ(autorun_wait_text(500ms), "500ms");
  EXPECT_EQ(autorun_wait_text(60s), "1min");
  EXPECT_EQ(autorun_wait_text(1800s), "30min");
  EXPECT_EQ(autorun_wait_text(300s), "5min");
  EXPECT_EQ(autorun_wait_text(2400ms), "2s");

  Printed out;
  Value snapshot = Snap{}.json();
  print_summary(snapshot, "done", out.sink());
  // With last_engine empty, the summary falls back to engine.name. An empty run_dir also empties
  // the package dir.
  snapshot["engine"]["last_engine"] = "";
  snapshot["result"]["run_dir"] = "";
  print_summary(snapshot, "failed", out.sink());
  EXPECT_EQ(out.take(), (std::vector<std::string>{
                            "[autorun] summary: engine=opencv (OpenCV fisheye) run dir=/x/run/ package "
                            "dir=/x/run/calib upload=done",
                            "[autorun] summary: engine=opencv-fisheye (OpenCV fisheye) run dir= package dir= "
                            "upload=failed"}));
}

// env_seconds accepts only a finite positive number, decimal or with an exponent, with optional
// surrounding whitespace. Any other value returns the default. Values above the longest wait, such
// as 1e300 or 2592001, are clamped to kLongestWait.
TEST(AutorunEnvironment, SecondsAndStreamIds) {
  constexpr Seconds kDefault = 300s;
  const std::vector<std::pair<std::optional<std::string>, Seconds>> seconds = {
      {std::nullopt, kDefault}, {"", kDefault},      {"0", kDefault},     {"-5", kDefault},
      {"inf", kDefault},        {"nan", kDefault},   {"1e400", kDefault}, {"0x10", kDefault},
      {"2.5s", kDefault},       {"1 2", kDefault},   {"\t2.5\n", 2500ms}, {"1e-3", 1ms},
      {"1e300", kLongestWait},  {"2592001", kLongestWait},
  };
  for (const auto& [value, expected] : seconds) {
    SCOPED_TRACE(value.value_or("(unset)"));
    const Environment env = [&](std::string_view) { return value; };
    EXPECT_EQ(env_seconds(env, kTimeoutVariable, kDefault), expected);
  }
  // parse_stream_id takes digits with at most one leading plus, and the value must fit in 32 bits
  // unsigned. Unlike env_seconds, it trims nothing, so " 4" fails.
  EXPECT_EQ(parse_stream_id("4"), 4u);
  EXPECT_EQ(parse_stream_id("+4"), 4u);
  EXPECT_EQ(parse_stream_id("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "++4", "-4", "4294967296", "4.0", " 4", "abc"}) {
    EXPECT_EQ(parse_stream_id(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace autorun::testing
