/*
 * Tests for the web view's log lines and crash record. The version and start lines are checked
 * against fixed strings, and the crash record is checked against both the log file and the
 * diagnostics log. The crash test controls the two WebKit environment variables, so the expected
 * detail string is deterministic.
 */
#include "app/shell/webview_events.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/shell/tests/test_files.h"
#include "app/shell/tests/sessionless_sides.h"

namespace shell {
namespace {

// The four cases pin when the flag comes out true. Release 2.50 with no explicit configuration
// gives true. An explicit configuration, release 2.48, or major version 3 each give false.
TEST(WebviewEvents, VersionLineComputesTheCanvasFlagFromTheRuntime) {
  struct Case {
    WebKitVersion version;
    bool explicit_config;
    const char* line;
  };
  const Case cases[] = {
      {{2, 50, 3}, false,
       "[webview] WebKitGTK 2.50.3; CPU canvas compatibility=true; explicit rendering configuration=false"},
      {{2, 50, 0}, true,
       "[webview] WebKitGTK 2.50.0; CPU canvas compatibility=false; explicit rendering configuration=true"},
      {{2, 48, 0}, false,
       "[webview] WebKitGTK 2.48.0; CPU canvas compatibility=false; explicit rendering configuration=false"},
      {{3, 50, 1}, false,
       "[webview] WebKitGTK 3.50.1; CPU canvas compatibility=false; explicit rendering configuration=false"},
  };
  for (const Case& c : cases) EXPECT_EQ(webkit_version_line(c.version, c.explicit_config), c.line);
  // The start line prints the cpu_canvas value it is handed, without computing it.
  EXPECT_EQ(renderer_start_line(4242, {2, 50, 3}, true), "START pid=4242; WebKitGTK=2.50.3; cpu_canvas=true");
}

TEST(WebviewEvents, ATerminationWritesOneLogLineAndOneDiagnosticsEntry) {
  testing_files::TempDir dir;
  const auto log = dir.path() / "logs" / "webview.log";
  // Starts from an empty apartment report and parts with no session, so the only diagnostic entry
  // can come from the termination.
  auto state = make_native_state(SdkApartmentReport{}, std::make_shared<DeviceChangeEpoch>(0),
                                 testing_sides::sessionless_parts());
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 1);
  // Hands the sink a throwaway console stream instead of the test's own output.
  std::FILE* console = std::tmpfile();
  record_web_process_terminated(log, "main", 0, false, state.get(), RendererLogSink{.console = console});
  std::fclose(console);
  ::unsetenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM");

  // Reason 0 is expected to read Crashed. An unset variable reads None, and a set one reads Some
  // with its quoted value.
  const std::string detail = R"(window=main; reason=Crashed; canvas_gpu=Some(false); skia_cpu=None; force_shm=Some("1"))";
  const std::string text = testing_files::read_file(log);
  // The leading space and trailing newline require the code and detail to form the complete tail
  // of a line, whatever prefix comes before them.
  EXPECT_NE(text.find(" WEBVIEW_PROCESS_TERMINATED " + detail + "\n"), std::string::npos) << text;
  auto entries = diagnostics_snapshot(state->diagnostics).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.subsystem, "webview");
  EXPECT_EQ(entries[0].entry.code, "WEBVIEW_PROCESS_TERMINATED");
  EXPECT_EQ(entries[0].entry.summary_key, "errors.webviewTerminated");
  // The raw text is the same detail string the log line carries.
  EXPECT_EQ(entries[0].entry.raw, detail);
  EXPECT_EQ(entries[0].entry.severity, DiagnosticSeverity::error);
}

}  // namespace
}  // namespace shell
