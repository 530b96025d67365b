#include "app/station/deploy/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/station/deploy/remote_shell.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

extern char** environ;

namespace station::deploy {
namespace {

using Clock = std::chrono::steady_clock;

// Descendants may keep the pipes open after the child ended (scp's ssh, an
// ssh control master, a daemon); we read on for this long, never waiting for
// them to finish.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// Time-outs beyond a day are clamped; callers pass seconds to minutes.
constexpr double kMaxTimeoutSeconds = 24.0 * 3600.0;
constexpr int kPipeBytes = 1 << 20;

CommandOutput failed(std::string message) { return CommandOutput{{}, std::move(message), 127}; }

struct Stream {
  base::UniqueFd fd;
  std::string bytes;
};

// Reads what is available now; false once the stream ended or failed.
bool read_available(Stream& stream, std::vector<char>& chunk) {
  for (;;) {
    const ssize_t n = ::read(stream.fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      const std::size_t room = kMaxStreamBytes - std::min(kMaxStreamBytes, stream.bytes.size());
      stream.bytes.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    stream.fd.reset();
    return false;
  }
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child: its own process group (so a kill reaches what it started),
// default signal dispositions and an empty mask (ignored signals survive
// exec, and the GTK process ignores SIGPIPE), stdin on /dev/null, the two
// pipes, and no other descriptor of ours (serial ports, video nodes).
int configure(SpawnSetup& setup, int out_fd, int err_fd) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // sigfillset leaves out glibc's two internal signals (32 and 33), and for
  // a parent that handles them glibc's spawn sets them to "ignore" in the
  // child, which survives exec. Asking for their default explicitly keeps
  // every program we start free of ignored signals.
  all.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
  int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  return rc;
}

// Valid output (the usual case) is kept as it is, not copied: megabytes of
// fresh pages cost more than reading them did.
std::string decoded(std::string bytes) {
  if (base::is_valid_utf8(bytes)) return bytes;
  return base::sanitize_utf8(bytes);
}

// Kills the child's process group and reaps the child; its wait status.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

}  // namespace

CommandOutput run_with_timeout(const std::vector<std::string>& arguments, std::string_view label,
                               double timeout_seconds) {
  if (arguments.empty()) return failed(fmt::format("cannot run {}: the command is empty", label));
  for (const auto& argument : arguments) {
    // execve would cut the argument at the NUL, and a quoted remote command
    // would lose its closing quote.
    if (argument.find('\0') != std::string::npos)
      return failed(fmt::format("cannot run {}: an argument contains a NUL byte", label));
  }

  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0)
    return failed(fmt::format("cannot run {}: {}", label, base::os_error_text(errno)));
  base::UniqueFd out_read(out_pipe[0]);
  base::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0)
    return failed(fmt::format("cannot run {}: {}", label, base::os_error_text(errno)));
  base::UniqueFd err_read(err_pipe[0]);
  base::UniqueFd err_write(err_pipe[1]);
  // Larger pipes mean fewer wake-ups when a child prints a lot; a refusal
  // (the per-user pipe budget) only costs speed.
  ::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(err_read.get(), F_SETPIPE_SZ, kPipeBytes);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int rc = configure(setup, out_write.get(), err_write.get());
    if (rc == 0) rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0)
      return failed(fmt::format("cannot run {}: {} (is it not installed, or not on PATH?)", label,
                                base::os_error_text(rc)));
  }
  out_write.reset();
  err_write.reset();

  const auto start = Clock::now();
  double bounded = std::isfinite(timeout_seconds) && timeout_seconds > 0 ? timeout_seconds : 0.0;
  bounded = std::min(bounded, kMaxTimeoutSeconds);
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));

  // The pid is ours until we reap it, so the pidfd names this child. (glibc
  // 2.36 declares pidfd_open without C linkage for C++, hence the syscall.)
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int error = errno;
    kill_and_reap(pid);
    return failed(fmt::format("cannot run {}: {}", label, base::os_error_text(error)));
  }
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  Stream out{std::move(out_read), {}};
  Stream err{std::move(err_read), {}};

  std::vector<char> chunk(kPipeBytes);
  std::optional<int> wait_status;
  bool timed_out = false;
  std::optional<Clock::time_point> drain_until;

  for (;;) {
    if (!wait_status) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid) {
        wait_status = status;
      } else if (reaped < 0 && errno != EINTR) {
        const int error = errno;
        ::kill(-pid, SIGKILL);
        return failed(fmt::format("cannot run {}: {}", label, base::os_error_text(error)));
      } else if (Clock::now() >= deadline) {
        timed_out = true;
        wait_status = kill_and_reap(pid);
      }
      if (wait_status) drain_until = Clock::now() + kDrainAfterExit;
    }
    if (wait_status && !out.fd && !err.fd) break;
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) break;

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (!wait_status) fds[count++] = {pidfd.get(), POLLIN, 0};
    const nfds_t first_stream = count;
    Stream* order[2] = {nullptr, nullptr};
    for (Stream* stream : {&out, &err}) {
      if (!stream->fd) continue;
      order[count - first_stream] = stream;
      fds[count++] = {stream->fd.get(), POLLIN, 0};
    }
    const auto until = wait_status ? *drain_until : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // Once reaped, what was read stands; before that, nothing can watch
      // the child any more: it is killed and reaped, never left running.
      if (wait_status) break;
      const int error = errno;
      kill_and_reap(pid);
      return failed(fmt::format("cannot run {}: {}", label, base::os_error_text(error)));
    }
    for (nfds_t i = first_stream; i < count; ++i) {
      if (fds[i].revents != 0) read_available(*order[i - first_stream], chunk);
    }
  }
  out.fd.reset();
  err.fd.reset();

  CommandOutput result;
  result.stdout_text = decoded(std::move(out.bytes));
  if (timed_out) {
    result.stderr_text = fmt::format("{} timed out ({}s)", label, seconds_text(timeout_seconds));
    result.status = 124;
  } else {
    result.stderr_text = decoded(std::move(err.bytes));
    result.status = decode_status(*wait_status);
  }
  return result;
}

}  // namespace station::deploy
