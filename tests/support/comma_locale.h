#pragma once
// A locale whose numbers use a decimal comma ("1,5"), as on German or French
// desktops, for tests that check that files we write and read keep a point
// whatever locale the process runs under. The locale is compiled with
// localedef into a temporary folder once per process (LOCPATH points there);
// only its LC_NUMERIC part matters. Test utility only.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lq::testing {

inline constexpr const char* kCommaLocale = "lq_comma";

// The name to pass to setlocale, or nullptr when this machine
// cannot build locales (no localedef).
inline const char* comma_locale() {
  static const bool built = [] {
    char pattern[] = "/tmp/lq-comma-locale-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    static const std::filesystem::path dir = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    std::ofstream(dir / "comma.def") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                                        "END LC_NUMERIC\n";
    const std::string source = (dir / "comma.def").string(), target = (dir / kCommaLocale).string();
    // -c: the other categories are missing on purpose; localedef warns and
    // answers 1, so success is judged by loading the result below.
    const char* argv[] = {"localedef", "-c", "-i", source.c_str(), target.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::setenv("LOCPATH", dir.c_str(), 1);
    // Probed with setlocale: glibc's newlocale keeps a few bytes of LOCPATH
    // for good, which the leak checker would report.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const bool loads = std::setlocale(LC_NUMERIC, kCommaLocale) != nullptr;
    std::setlocale(LC_NUMERIC, previous.c_str());
    return loads;
  }();
  return built ? kCommaLocale : nullptr;
}

// Switches the whole process's LC_NUMERIC to the comma locale, as
// gtk_init_check does on such a desktop, and back to "C" at scope end.
// Construct it before any other thread starts.
class ScopedCommaNumbers {
 public:
  ScopedCommaNumbers() {
    const char* name = comma_locale();
    active_ = name != nullptr && std::setlocale(LC_NUMERIC, name) != nullptr;
  }
  ~ScopedCommaNumbers() { std::setlocale(LC_NUMERIC, "C"); }
  ScopedCommaNumbers(const ScopedCommaNumbers&) = delete;
  ScopedCommaNumbers& operator=(const ScopedCommaNumbers&) = delete;

  // True when numbers now print with a comma.
  bool active() const {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    return active_ && std::string(text) == "1,5";
  }

 private:
  bool active_ = false;
};

}  // namespace lq::testing
