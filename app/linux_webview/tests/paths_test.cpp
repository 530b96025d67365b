#include "app/linux_webview/app_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace webview {
namespace {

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

}  // namespace
}  // namespace webview
