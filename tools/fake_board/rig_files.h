#pragma once
// Small helpers the rigs share: files, one-shot commands, long-lived
// children, and the argv logs of the wrappers and fakes.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_board {

std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text,
                                            std::filesystem::perms mode = std::filesystem::perms(0644));
std::string read_text(const std::filesystem::path& path);

// Runs a command to its end (60 s at most); the error carries its output.
std::expected<std::string, std::string> run_checked(const std::vector<std::string>& arguments);

// A fresh directory under the build tree's scratch root, or under `parent`.
std::expected<std::filesystem::path, std::string> make_rig_dir(std::string_view prefix);
std::expected<std::filesystem::path, std::string> make_rig_dir(std::string_view prefix,
                                                               const std::filesystem::path& parent);

// Removes a rig directory unless LQ_KEEP_RIGS=1 (to look at a failure).
void remove_rig_dir(const std::filesystem::path& directory);

// Refuses, naming it, a folder a rig puts on PATH (which a ":" splits) and,
// with `in_ssh_configuration`, names in its ssh configuration (which cannot
// carry `"`, `\`, `%`, `$` or a control character). `rig` opens the message:
// "the board rig".
std::expected<void, std::string> check_rig_folder(std::string_view rig, const std::filesystem::path& folder,
                                                  bool in_ssh_configuration);

// A rig's change to this process's environment (the runner's children
// inherit it), undone when this ends: a variable gets back the value it had
// before this change (when a later rig's change of it ends first or last
// alike), and PATH loses the rig's own entry, whatever other rigs added or
// took out meanwhile, so rigs may end in any order and a test program running
// many cases leaves each as it found it.
class EnvironmentChange {
 public:
  static EnvironmentChange set(std::string name, const std::string& value);
  // `directory` first on PATH.
  static EnvironmentChange prepend_path(const std::filesystem::path& directory);
  EnvironmentChange(EnvironmentChange&& other) noexcept;
  EnvironmentChange& operator=(EnvironmentChange&& other) noexcept;
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;
  ~EnvironmentChange();

 private:
  EnvironmentChange() = default;
  void undo();

  std::string name_;  // empty: nothing to undo
  std::uint64_t id_ = 0;  // this change among the live changes of name_
  std::string path_entry_;  // for PATH: the entry this change put first
};

// Records written by the wrappers: a count, then that many arguments, every
// field ended by a NUL byte.
std::vector<std::vector<std::string>> read_argv_log(const std::filesystem::path& path);

// A child that lives until killed; killed (SIGKILL) and reaped on destruction.
class RigProcess {
 public:
  RigProcess() = default;
  // stdin /dev/null, stdout and stderr appended to `log`.
  static std::expected<RigProcess, std::string> start(const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& log);
  RigProcess(RigProcess&& other) noexcept;
  RigProcess& operator=(RigProcess&& other) noexcept;
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;
  ~RigProcess();

  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace fake_board
