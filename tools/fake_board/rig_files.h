#pragma once
// Small helpers the rigs share: files, one-shot commands, long-lived
// children, and the argv logs of the wrappers and fakes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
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

// Prepends a directory to this process's PATH (the runner's children inherit it).
void prepend_path(const std::filesystem::path& directory);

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
