#pragma once
// Runs a body in a forked child and brings back the text it answers. For
// behaviour that is fixed once per process (the artifact counter's start,
// GLib's cached user directories, resource limits) and for the permissions
// of folders, which root passes whatever their mode: as root the body runs
// in a child that became the user "nobody".

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace lq::testing {

inline std::string run_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    try {
      out = body();
    } catch (...) {
      out = "<child threw>";
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child died>";
  return answer;
}

// Who a permission test's body runs as: ourselves, or "nobody" when we are
// root. The test gives this user the folders whose modes it checks.
struct FolderUser {
  uid_t uid;
  gid_t gid;
  bool become_in_child;  // we are root
};

// Empty when running as root on a system without a user "nobody": the test
// skips then.
inline std::optional<FolderUser> folder_user() {
  if (::geteuid() != 0) return FolderUser{::geteuid(), ::getegid(), false};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return FolderUser{nobody->pw_uid, nobody->pw_gid, true};
}

// run_in_child, the body running as `user`.
inline std::string run_in_child_as(const FolderUser& user, const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    if (user.become_in_child && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      return "<could not become nobody>";
    }
    return body();
  });
}

}  // namespace lq::testing
