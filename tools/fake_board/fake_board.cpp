#include "tools/fake_board/fake_board.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/station/deploy/deploy_plan.h"
#include "app/station/deploy/remote_shell.h"
#include "base/result.h"
#include "tests/support/source_path.h"
#include "tools/fake_board/scratch_root.h"

namespace fake_board {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = lq::testing::source_path("tools/fake_board");
// Where the board sees its scratch tree and its shims: in the launcher's own
// /run, which none of the board's mounts covers.
constexpr std::string_view kBoardSideRoot = "/run/lq-board/rig";
constexpr std::string_view kBoardSideBin = "/run/lq-board/bin";

std::expected<void, std::string> make_dirs(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected("cannot create " + path.string() + ": " + error.message());
  return {};
}

using station::deploy::shell_quote;

// One path as one word of ssh_config or sshd_config (check_rig_folder has
// kept out what quoting cannot carry).
std::string config_word(std::string_view path) { return fmt::format("\"{}\"", path); }

// "ssh-ed25519 AAAA…" without the comment.
std::string public_key(const fs::path& pub) {
  const std::string text = read_text(pub);
  const auto first = text.find(' ');
  const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
  return text.substr(0, second == std::string::npos ? text.find('\n') : second);
}

}  // namespace

FakeBoard::~FakeBoard() {
  stop();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  remove_rig_dir(root_);
}

fs::path FakeBoard::board_path(std::string_view absolute) const {
  return root_ / "board" / fs::path(absolute).relative_path();
}

std::expected<void, std::string> FakeBoard::start(FakeBoardOptions options) {
  options_ = std::move(options);
  const fs::path parent = options_.scratch_parent ? *options_.scratch_parent : rig_scratch_root();
  TRY(check_rig_folder("the board rig", parent, true));
  root_ = TRY(make_rig_dir("board", parent));
  TRY(write_configuration());
  TRY(seed_tree());
  if (options_.data_tmpfs_bytes) TRY(mount_small_tmpfs(kBoardDataDir, *options_.data_tmpfs_bytes));
  if (options_.backup_tmpfs_bytes) TRY(mount_small_tmpfs("/root", *options_.backup_tmpfs_bytes));
  on_path_ = EnvironmentChange::prepend_path(root_ / "client" / "bin");

  const fs::path pid_file = root_ / "run" / "sshd.pid";
  // The board's own mount and PID namespaces: its /opt, /root and /tmp are
  // the scratch tree, its pgrep sees only its own processes, and everything
  // on it ends with sshd. The scratch tree and the shims may themselves lie
  // under /opt, /root or /tmp (a clone anywhere), so they are bound at their
  // board-side places first, and the board names them only there.
  // The board is a computer of its own and never waits for the host's
  // processor; the product's five-second ssh connect time-out counts on that.
  // On a loaded machine an ordinary sshd can wait longer than that to send
  // its banner, so the board asks for the highest share it may have (granted
  // to root; elsewhere it stays ordinary).
  const std::string script = fmt::format(
      "set -e\n"
      "renice -n -20 -p $$ >/dev/null 2>&1 || true\n"
      "mkdir -p {0} {1}\n"
      "mount --rbind {2} {0}\n"
      "mount --bind {3} {1}\n"
      "mount --rbind {0}/board/opt /opt\n"
      "mount --rbind {0}/board/root /root\n"
      "mount --rbind {0}/board/tmp /tmp\n"
      "export PATH={1}:/usr/sbin:/usr/bin:/sbin:/bin LQ_BOARD_STATE={0}/state LQ_BOARD_BIN={1}\n"
      "setsid {1}/lumiquart_stereo_depth_live </dev/null >/dev/null 2>&1 &\n"
      "exec /usr/sbin/sshd -D -e -f {0}/etc/sshd_config\n",
      shell_quote(kBoardSideRoot), shell_quote(kBoardSideBin), shell_quote(root_.string()),
      shell_quote((kSourceDir / "board_bin").string()));
  std::vector<std::string> argv;
  if (options_.netns_pid) argv = {"nsenter", fmt::format("--net=/proc/{}/ns/net", *options_.netns_pid)};
  for (const char* a : {"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private",
                        "--kill-child", "sh", "-c"})
    argv.emplace_back(a);
  argv.push_back(script);
  sshd_ = TRY(RigProcess::start(argv, root_ / "run" / "sshd.log"));

  for (int i = 0; i < 200; ++i) {
    if (fs::exists(pid_file)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::unexpected("sshd did not start: " + read_text(root_ / "run" / "sshd.log"));
}

void FakeBoard::stop() {
  sshd_.stop();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove(root_ / "run" / "sshd.pid", ignored);
  }
}

std::expected<void, std::string> FakeBoard::write_configuration() {
  if (!fs::exists("/usr/sbin/sshd")) return std::unexpected(std::string("/usr/sbin/sshd is not installed (openssh-server)"));
  if (TRY(run_checked({"sh", "-c", "getent passwd sshd || true"})).empty())
    return std::unexpected(std::string("the sshd user is missing: install openssh-server, which creates it"));
  for (const char* dir : {"keys", "etc", "run", "state", "client/bin"}) TRY(make_dirs(root_ / dir));
  const fs::path keys = root_ / "keys";
  for (const char* name : {"host_ed25519", "client_ed25519"})
    TRY(run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lq-rig", "-f", (keys / name).string()}));
  TRY(write_text(keys / "authorized_keys", read_text(keys / "client_ed25519.pub"), fs::perms(0600)));
  TRY(write_text(known_hosts(), options_.address + " " + public_key(keys / "host_ed25519.pub") + "\n"));

  TRY(write_text(root_ / "etc" / "sshd_config",
                 fmt::format("ListenAddress {1}:22\n"
                             "HostKey {0}\n"
                             "AuthorizedKeysFile {2}\n"
                             "PermitRootLogin prohibit-password\n"
                             "PasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\n"
                             "UsePAM no\n"
                             "StrictModes no\n"
                             "Subsystem sftp internal-sftp\n"
                             "SetEnv {3} {4} {5}\n"
                             "PidFile {6}\n",
                             config_word(fmt::format("{}/keys/host_ed25519", kBoardSideRoot)), options_.address,
                             config_word(fmt::format("{}/keys/authorized_keys", kBoardSideRoot)),
                             config_word(fmt::format("PATH={}:/usr/sbin:/usr/bin:/sbin:/bin", kBoardSideBin)),
                             config_word(fmt::format("LQ_BOARD_STATE={}/state", kBoardSideRoot)),
                             config_word(fmt::format("LQ_BOARD_BIN={}", kBoardSideBin)),
                             config_word(fmt::format("{}/run/sshd.pid", kBoardSideRoot)))));

  const fs::path client = root_ / "client";
  TRY(write_text(client / "ssh_config", fmt::format("Host *\n"
                                                    "  IdentityFile {0}\n"
                                                    "  IdentitiesOnly yes\n"
                                                    "  UserKnownHostsFile {1}\n"
                                                    "  GlobalKnownHostsFile /dev/null\n"
                                                    "  StrictHostKeyChecking yes\n"
                                                    "  ControlMaster no\n",
                                                    config_word((keys / "client_ed25519").string()),
                                                    config_word(known_hosts().string()))));
  for (const char* tool : {"ssh", "scp"}) {
    TRY(write_text(client / "bin" / tool,
                   fmt::format("#!/bin/sh\n"
                               "# Logs the product's list unchanged, then runs the real client with the rig's keys.\n"
                               "printf '%s\\000' \"$(($# + 1))\" {0} \"$@\" >>{1}\n"
                               "unset SSH_AUTH_SOCK\n"
                               "exec /usr/bin/{0} -F {2} \"$@\"\n",
                               tool, shell_quote(argv_log().string()), shell_quote((client / "ssh_config").string())),
                   fs::perms(0755)));
  }
  return {};
}

std::expected<void, std::string> FakeBoard::seed_tree() {
  const fs::path data = board_path(kBoardDataDir);
  TRY(make_dirs(data));
  TRY(make_dirs(board_path("/root")));
  TRY(make_dirs(board_path("/tmp")));
  for (const char* name : {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin", "manifest.json"})
    TRY(write_text(data / name, fmt::format("old {}\n", name)));
  TRY(write_text(board_path("/opt/lumiquart-r7x2/calibration.bak-old/manifest.json"),
                 "{\n  \"baseline_mm\": 95.5\n}\n"));
  return {};
}

std::expected<void, std::string> FakeBoard::mount_small_tmpfs(std::string_view board_dir, std::size_t bytes) {
  const fs::path where = board_path(board_dir);
  TRY(make_dirs(where));
  // Kept: the seeded files go away under the tmpfs, as on a fresh partition.
  const std::string data = fmt::format("size={},mode=755", bytes);
  if (::mount("lq-small", where.c_str(), "tmpfs", 0, data.c_str()) != 0)
    return std::unexpected("cannot mount a tmpfs on " + where.string());
  mounts_.push_back(where);
  return {};
}

void FakeBoard::set_knob(std::string_view name, std::string_view content) const {
  (void)write_text(state_dir() / name, content);
}

void FakeBoard::clear_knob(std::string_view name) const {
  std::error_code ignored;
  fs::remove(state_dir() / name, ignored);
}

std::expected<void, std::string> FakeBoard::hold_restarts() const {
  const fs::path fifo = state_dir() / "restart_hold";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return std::unexpected("cannot make " + fifo.string());
  return {};
}

void FakeBoard::release_restart() const {
  // The restart is blocked reading the FIFO; opening it for writing and
  // closing lets it go on.
  const fs::path fifo = state_dir() / "restart_hold";
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }
}

std::vector<std::string> FakeBoard::restarted_units() const {
  std::vector<std::string> units;
  const std::string text = read_text(state_dir() / "restart.log");
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    units.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return units;
}

std::expected<std::string, std::string> FakeBoard::foreign_known_hosts_line() const {
  const fs::path key = root_ / "keys" / "foreign_ed25519";
  if (!fs::exists(key)) TRY(run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}));
  return options_.address + " " + public_key(key.string() + ".pub") + "\n";
}

}  // namespace fake_board
