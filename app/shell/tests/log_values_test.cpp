/*
 * Pins the text formats of the shell's log helpers. These are optional environment values written
 * as Some("...") or None with escaping, optional booleans, and enum names that fall back to
 * __Unknown(n). The composed window and termination lines are pinned as well.
 */
#include "app/shell/log_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

TEST(LogValuesTest, OptionalEnvironmentValuesAreQuotedAndEscaped) {
  struct Case {
    const char* value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {nullptr, "None"},
      {"1", R"(Some("1"))"},
      {"", R"(Some(""))"},
      {"a\"b\\c", R"(Some("a\"b\\c"))"},
      {"\t\r\n", R"(Some("\t\r\n"))"},
      {"esc\x1b[0m", R"(Some("esc\u{1b}[0m"))"},
      {"del\x7f", R"(Some("del\u{7f}"))"},
      {"caf\xc3\xa9 \xe2\x82\xac", "Some(\"caf\xc3\xa9 \xe2\x82\xac\")"},  // valid UTF-8 stays readable
      {"bad\xff\xfe", R"(Some("bad\xFF\xFE"))"},
      {"cut\xc3", R"(Some("cut\xC3"))"},            // a sequence cut short at the end
      {"\xe2\x82x", R"(Some("\xE2\x82x"))"},        // cut short before an ASCII byte
      {"\xed\xa0\x80", R"(Some("\xED\xA0\x80"))"},  // an encoded surrogate is not UTF-8
  };
  // The expected text is streamed on failure because the input itself may hold unprintable bytes.
  for (const Case& c : cases) EXPECT_EQ(format_optional_env_value(c.value), c.written) << c.written;
}

TEST(LogValuesTest, NamesAndTriStates) {
  EXPECT_EQ(format_optional_bool(std::nullopt), "None");
  EXPECT_EQ(format_optional_bool(true), "Some(true)");
  EXPECT_EQ(format_optional_bool(false), "Some(false)");

  // Values outside the known set, negatives included, print as __Unknown with the raw number.
  const std::vector<std::pair<int, std::string>> policies = {
      {0, "OnDemand"}, {1, "Always"}, {2, "Never"}, {3, "__Unknown(3)"}, {-1, "__Unknown(-1)"}};
  for (const auto& [value, name] : policies) EXPECT_EQ(hardware_acceleration_policy_name(value), name);
  const std::vector<std::pair<int, std::string>> reasons = {
      {0, "Crashed"}, {1, "ExceededMemoryLimit"}, {2, "TerminatedByApi"}, {9, "__Unknown(9)"}};
  for (const auto& [value, name] : reasons) EXPECT_EQ(termination_reason_name(value), name);
}

TEST(LogValuesTest, WindowAndTerminationLines) {
  EXPECT_EQ(webview_window_line("main", false, true, 0),
            "window=main; canvas_gpu=Some(false); webgl=true; compositing=OnDemand");
  EXPECT_EQ(webview_window_line("main", std::nullopt, false, 2),
            "window=main; canvas_gpu=None; webgl=false; compositing=Never");
  // The arguments after the reason are canvas_gpu, skia_cpu and force_shm in that order; nullptr
  // for skia_cpu prints None.
  EXPECT_EQ(web_process_terminated_detail("main", 0, true, nullptr, "1"),
            R"(window=main; reason=Crashed; canvas_gpu=Some(true); skia_cpu=None; force_shm=Some("1"))");
}

}  // namespace
}  // namespace shell
