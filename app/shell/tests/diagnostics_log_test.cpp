/*
 * Tests the bounded diagnostics log and the entries that go into it. diagnostic_entry stamps each
 * entry from a manual clock as "unix-ms:<whole ms>" and repairs invalid UTF-8 in its text.
 * push_diagnostic appends to a log that keeps only the newest 256 entries. diagnostics_snapshot,
 * get_diagnostics and clear_diagnostics each read or empty it under one lock, and each snapshot
 * gives every entry an id built from its timestamp, its position counted from zero, and its code.
 * Once the lock is poisoned, later pushes are dropped silently and every read returns the same
 * DIAGNOSTICS_STATE_FAILED error.
 */
#include "app/shell/diagnostics_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;

// 1'700'000'000'000 ms after the epoch, which the tests expect to see as "unix-ms:1700000000000".
const auto kStart = std::chrono::system_clock::time_point(1'700'000'000'000ms);

// Only the code varies between entries: it becomes the last part of each id, and raw is "raw " +
// code.
DiagnosticEntry entry_at(const base::ManualClock& clock, std::string code) {
  return diagnostic_entry(DiagnosticSeverity::info, "device", code, "logs.deviceChanged", "raw " + code, clock);
}

// Returns the ids in snapshot order, oldest kept entry first.
std::vector<std::string> ids_of(DiagnosticsLog& log) {
  auto views = diagnostics_snapshot(log);
  EXPECT_TRUE(views.has_value());
  std::vector<std::string> ids;
  for (const auto& v : *views) ids.push_back(v.id);
  return ids;
}

// The throw unwinds `held` while the exception is in flight, and the catch swallows it, so the
// caller goes on with a poisoned log instead of a failed test.
void poison(DiagnosticsLog& log) {
  // A holder that fails while holding the lock leaves it poisoned.
  try {
    auto held = log.entries.lock();
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(DiagnosticEntryTest, StampsWholeMillisecondsAndDefaults) {
  // The extra 999 µs is below a millisecond, so the stamp truncates to 1700000000000 rather than
  // rounding up.
  base::ManualClock clock(kStart + 999us);
  const DiagnosticEntry e = diagnostic_entry(DiagnosticSeverity::warning, "record", "RECORDING_STOPPED_DEVICE_REMOVED",
                                             "logs.recordingStopped", "camera gone", clock);
  EXPECT_EQ(e.timestamp, "unix-ms:1700000000000");
  EXPECT_EQ(e.subsystem, "record");
  EXPECT_EQ(e.code, "RECORDING_STOPPED_DEVICE_REMOVED");
  EXPECT_EQ(e.summary_key, "logs.recordingStopped");
  EXPECT_EQ(e.raw, "camera gone");
  EXPECT_FALSE(e.detail.has_value());
  EXPECT_FALSE(e.action_key.has_value());
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.severity, DiagnosticSeverity::warning);

  // A time 5 s before the epoch clamps to "unix-ms:0" rather than writing a negative count.
  const base::ManualClock before_epoch(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(unix_ms_timestamp(before_epoch), "unix-ms:0");
}

// The lone 0xff byte and the cut-off 0xc3 lead byte each become U+FFFD (EF BF BD); the "(" after
// 0xc3 survives, and only subsystem and raw are checked.
TEST(DiagnosticEntryTest, InvalidUtf8BecomesReplacementCharacters) {
  base::ManualClock clock(kStart);
  const DiagnosticEntry e = diagnostic_entry(DiagnosticSeverity::error, "station\xff", "arm_io", "logs.x",
                                             std::string("port /dev/tty\xc3("), clock);
  EXPECT_EQ(e.subsystem, "station\xef\xbf\xbd");
  EXPECT_EQ(e.raw, "port /dev/tty\xef\xbf\xbd(");
}

// 300 pushes with the clock 1 ms apart: 300 − 256 = 44 of the oldest are dropped, so position p
// holds E(44+p), e.g. position 0 is "unix-ms:1700000000044:0:E44".
TEST(DiagnosticsLogTest, KeepsTheNewest256WithPositionsFromZero) {
  DiagnosticsLog log;
  base::ManualClock clock(kStart);
  for (int i = 0; i < 300; ++i) {
    push_diagnostic(log, entry_at(clock, "E" + std::to_string(i)));
    clock.advance(1ms);
  }
  const auto ids = ids_of(log);
  ASSERT_EQ(ids.size(), 256u);
  for (int position = 0; position < 256; ++position) {
    const int pushed = 44 + position;  // the first 44 left
    EXPECT_EQ(ids[position], "unix-ms:" + std::to_string(1'700'000'000'000 + pushed) + ":" +
                                 std::to_string(position) + ":E" + std::to_string(pushed));
  }
  // Reading changes nothing: the same ids again.
  EXPECT_EQ(ids_of(log), ids);
}

// Positions are counted from the log's current start, so a code pushed after a clear gets position
// 0 again; clear itself returns JSON null.
TEST(DiagnosticsLogTest, IdsFollowPositionsAfterClear) {
  DiagnosticsLog log;
  base::ManualClock clock(kStart);
  push_diagnostic(log, entry_at(clock, "A"));
  push_diagnostic(log, entry_at(clock, "B"));
  ASSERT_EQ(ids_of(log), (std::vector<std::string>{"unix-ms:1700000000000:0:A", "unix-ms:1700000000000:1:B"}));

  const auto cleared = clear_diagnostics(log);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->is_null());
  EXPECT_TRUE(ids_of(log).empty());

  push_diagnostic(log, entry_at(clock, "B"));
  EXPECT_EQ(ids_of(log), (std::vector<std::string>{"unix-ms:1700000000000:0:B"}));
}

// The expected text fixes the key order, and an unset detail or action key is written as null
// rather than omitted; an empty log serializes as "[]".
TEST(DiagnosticsLogTest, GetDiagnosticsWritesThePageKeyOrder) {
  DiagnosticsLog log;
  base::ManualClock clock(kStart);
  DiagnosticEntry changed = diagnostic_entry(DiagnosticSeverity::info, "device", "DEVICE_CONNECTION_CHANGED",
                                             "logs.deviceChanged", "SDK device-change epoch advanced from 1 to 3",
                                             clock);
  changed.action_key = "actions.refresh";
  changed.retryable = true;
  push_diagnostic(log, std::move(changed));
  push_diagnostic(log, diagnostic_entry(DiagnosticSeverity::error, "webview", "WEBVIEW_PROCESS_TERMINATED",
                                        "errors.webviewTerminated", "window=main; reason=Crashed", clock));

  const auto reply = get_diagnostics(log);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(base::json::dump_compact(*reply),
            R"([{"id":"unix-ms:1700000000000:0:DEVICE_CONNECTION_CHANGED","timestamp":"unix-ms:1700000000000",)"
            R"("severity":"info","subsystem":"device","code":"DEVICE_CONNECTION_CHANGED",)"
            R"("summaryKey":"logs.deviceChanged","raw":"SDK device-change epoch advanced from 1 to 3",)"
            R"("detail":null,"retryable":true,"actionKey":"actions.refresh"},)"
            R"({"id":"unix-ms:1700000000000:1:WEBVIEW_PROCESS_TERMINATED","timestamp":"unix-ms:1700000000000",)"
            R"("severity":"error","subsystem":"webview","code":"WEBVIEW_PROCESS_TERMINATED",)"
            R"("summaryKey":"errors.webviewTerminated","raw":"window=main; reason=Crashed",)"
            R"("detail":null,"retryable":false,"actionKey":null}])");

  DiagnosticsLog empty;
  EXPECT_EQ(base::json::dump_compact(*get_diagnostics(empty)), "[]");
}

// Poisoning after "BEFORE" makes even that earlier entry unreadable, because every read fails as a
// whole instead of returning what was stored.
TEST(DiagnosticsLogTest, APoisonedLockDropsPushesAndFailsEveryRead) {
  DiagnosticsLog log;
  base::ManualClock clock(kStart);
  push_diagnostic(log, entry_at(clock, "BEFORE"));
  poison(log);

  push_diagnostic(log, entry_at(clock, "LOST"));  // no report, no crash, no deadlock
  const std::string expected =
      R"({"code":"DIAGNOSTICS_STATE_FAILED","severity":"error","subsystem":"diagnostics","retryable":true,)"
      R"("messageKey":"errors.diagnosticsFailed","actionKey":"actions.retry","context":{},)"
      R"("raw":"poisoned lock: another task failed inside"})";
  // Every later attempt fails the same way: the lock is released each time but stays marked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto snapshot = diagnostics_snapshot(log);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().to_json(), expected);
    const auto read = get_diagnostics(log);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_json(), expected);
    const auto cleared = clear_diagnostics(log);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().to_json(), expected);
  }
}

// Four writers push 150 entries each without advancing the clock, so every timestamp is kStart,
// while reads run at the same time; each snapshot must still number its entries 0..n−1 with no
// gaps.
TEST(DiagnosticsLogTest, ConcurrentPushesAndReadsKeepPositionsContiguous) {
  DiagnosticsLog log;
  base::ManualClock clock(kStart);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&log, &clock, w] {
      for (int i = 0; i < 150; ++i) push_diagnostic(log, entry_at(clock, "W" + std::to_string(w)));
    });
  }
  for (int r = 0; r < 50; ++r) {
    auto views = diagnostics_snapshot(log);
    ASSERT_TRUE(views.has_value());
    ASSERT_LE(views->size(), DiagnosticsLog::kCapacity);
    for (std::size_t p = 0; p < views->size(); ++p) {
      EXPECT_EQ((*views)[p].id, "unix-ms:1700000000000:" + std::to_string(p) + ":" + (*views)[p].entry.code);
    }
  }
  for (auto& t : writers) t.join();
  // 600 pushes exceed the capacity, so after the joins the log is exactly full.
  EXPECT_EQ(diagnostics_snapshot(log)->size(), DiagnosticsLog::kCapacity);
}

}  // namespace
}  // namespace shell
