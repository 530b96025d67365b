/*
 * Checks how the data and log directories come from environment variables, and where the page
 * extension directory is looked for. Both functions take the environment as an EnvLookup callable,
 * so each case feeds a map instead of touching the real process environment. The extension cases
 * build real directories under a fresh temporary root and clear them between cases.
 */
#include "app/linux_webview/app_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "app/linux_webview/extension_lookup.h"

namespace webview {
namespace {

// An empty or relative XDG_DATA_HOME is skipped in favour of HOME plus .local/share. When HOME is
// relative too, or nothing is set, no directory is returned, and in every case the log directory
// is the data directory plus /logs, or absent with it.
TEST(AppPaths, DataAndLogDirectoriesFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data;  // "" when absent
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.vorlix.pelvaron"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.vorlix.pelvaron"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.vorlix.pelvaron"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.vorlix.pelvaron"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "also/relative"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // An unset variable maps to nullopt, which the code must tell apart from a variable set to the
    // empty string, as in the fourth case.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto data = app_data_dir("com.vorlix.pelvaron", env);
    auto logs = app_log_dir("com.vorlix.pelvaron", env);
    EXPECT_EQ(data ? data->string() : "", c.data);
    EXPECT_EQ(logs ? logs->string() : "", c.data.empty() ? "" : c.data + "/logs");
  }
}

// The map is captured by copy, so the returned lookup does not refer to the caller's map after
// env_of returns.
EnvLookup env_of(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An installed program finds its extension beside itself, a program in the
// build tree where the build put it, and the variables override both.
TEST(ExtensionLookup, InstalledPlaceBeforeBuildTreeUnlessTheEnvironmentSays) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the buffer must be
  // writable, and the result is a root of its own for this run.
  std::string pattern = (std::filesystem::temp_directory_path() / "lq-extension-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  const auto installed = root / "prefix/lib/lumiquart-tool/webview-extension";
  const auto built = root / "build/webview-extension";
  const auto chosen = root / "chosen";
  // installed is relative, so it is resolved against the directory holding executable:
  // prefix/bin/../lib/... lands on the installed path above.
  const ExtensionPlaces places{.executable = root / "prefix/bin/lumiquart-tool",
                               .installed = "../lib/lumiquart-tool/webview-extension",
                               .built = built};
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> present;
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> found;
  };
  // The variable wins even over an existing installed directory, but it must name a place that
  // exists: pointing at nothing gives no directory rather than a fallback, and the turn-off
  // variable gives none whatever exists.
  const Case cases[] = {
      {"installed wins over a build tree", {installed, built}, {}, installed},
      {"build tree", {built}, {}, built},
      {"nowhere", {}, {}, std::nullopt},
      {"variable overrides", {installed, built, chosen}, {{"LQ_WEBVIEW_EXTENSION_DIR", chosen.string()}}, chosen},
      {"variable naming nothing", {installed, built}, {{"LQ_WEBVIEW_EXTENSION_DIR", chosen.string()}}, std::nullopt},
      {"turned off", {installed, built}, {{"LQ_WEBVIEW_NO_PAGE_EXTENSION", "1"}}, std::nullopt},
  };
  // Each case starts from a bare root: the previous case's directories are removed, so only the
  // listed ones exist.
  for (const Case& c : cases) {
    std::filesystem::remove_all(root / "prefix");
    std::filesystem::remove_all(root / "build");
    std::filesystem::remove_all(chosen);
    for (const auto& dir : c.present) std::filesystem::create_directories(dir);
    EXPECT_EQ(page_extension_dir(places, env_of(c.env)), c.found) << c.name;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace webview
