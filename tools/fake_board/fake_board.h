#pragma once
// A board for tests: the real sshd on the board's address, in mount and PID
// namespaces of its own where a scratch tree replaces /opt, /root and /tmp,
// with shims for systemctl (and knobs for sha256sum, cp and mv) and a fake
// depth app that pgrep finds. The client side: ssh and scp wrappers first on
// PATH that log their argv and use the rig's keys with strict host-key
// checking. Must run under rig_launcher.sh (see rig_guard.h): the board
// reaches its scratch tree through the launcher's private /run, so the tree
// may lie anywhere, also under /opt, /root or /tmp.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_board/rig_files.h"

namespace fake_board {

inline constexpr std::string_view kBoardDataDir = "/opt/lumiquart-r7x2/current/data";

struct FakeBoardOptions {
  std::string address = "127.0.0.1";
  // When set, the board lives in the network namespace of this process (the
  // discovery rig's far end) instead of the test's own.
  std::optional<pid_t> netns_pid;
  // A small tmpfs over the data directory or over /root (where backups go),
  // to make the board's disk run full.
  std::optional<std::size_t> data_tmpfs_bytes;
  std::optional<std::size_t> backup_tmpfs_bytes;
  // Where the board's scratch tree is made instead of the build tree's
  // scratch root (to show that any place works).
  std::optional<std::filesystem::path> scratch_parent;
};

class FakeBoard {
 public:
  FakeBoard() = default;
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;
  ~FakeBoard();

  // Keys, configuration, seeded tree, wrappers on PATH, then sshd; returns
  // once sshd listens.
  std::expected<void, std::string> start(FakeBoardOptions options = {});
  // Ends sshd and everything on the board.
  void stop();

  std::string target() const { return "root@" + options_.address; }
  const std::filesystem::path& root() const { return root_; }
  // Where a board path (under /opt, /root or /tmp) lives in the scratch tree.
  std::filesystem::path board_path(std::string_view absolute) const;
  std::filesystem::path state_dir() const { return root_ / "state"; }
  std::filesystem::path known_hosts() const { return root_ / "client" / "known_hosts"; }
  std::filesystem::path argv_log() const { return root_ / "client" / "argv.log"; }
  std::vector<std::vector<std::string>> argv_records() const { return read_argv_log(argv_log()); }

  // Knob files of the shims (see board_bin/systemctl).
  void set_knob(std::string_view name, std::string_view content = {}) const;
  void clear_knob(std::string_view name) const;
  // Makes restarts wait on a FIFO until release_restart().
  std::expected<void, std::string> hold_restarts() const;
  void release_restart() const;
  // Units the systemctl shim was asked to restart, in order.
  std::vector<std::string> restarted_units() const;

  // A key pair the board does not hold, for "changed host key" cases.
  std::expected<std::string, std::string> foreign_known_hosts_line() const;

 private:
  std::expected<void, std::string> write_configuration();
  std::expected<void, std::string> seed_tree();
  std::expected<void, std::string> mount_small_tmpfs(std::string_view board_dir, std::size_t bytes);

  FakeBoardOptions options_;
  std::filesystem::path root_;
  RigProcess sshd_;
  std::vector<std::filesystem::path> mounts_;
  std::optional<EnvironmentChange> on_path_;  // the wrappers
};

}  // namespace fake_board
