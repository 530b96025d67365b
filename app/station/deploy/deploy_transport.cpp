/*
 * Production versions of the six deployment services. Remote shell, remote copy and local commands
 * each build an argument list and hand it to run_with_timeout under a label. Text files are read
 * through a bounded, UTF-8-checked reader, and sleeps go through a base::Clock.
 * system_deploy_transport bundles one new instance of each into a DeployTransport, which callers
 * use only through const pointers.
 */
#include "app/station/deploy/deploy_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app/station/deploy/remote_shell.h"
#include "app/station/deploy/video_nodes.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace station::deploy {

CommandOutput SystemRemoteShell::run(std::string_view target, std::string_view command, double timeout_seconds,
                                     bool background) const {
  return run_with_timeout(ssh_arguments(target, command, background), "ssh", timeout_seconds);
}

CommandOutput SystemRemoteCopy::copy(std::string_view target, std::string_view local_path,
                                     std::string_view remote_path, double timeout_seconds) const {
  return run_with_timeout(scp_arguments(target, local_path, remote_path), "scp", timeout_seconds);
}

CommandOutput SystemLocalCommand::run(const std::vector<std::string>& arguments, double timeout_seconds) const {
  // An empty list gets an empty label instead of calling front() on an empty vector, which would
  // be undefined.
  const std::string label = arguments.empty() ? std::string{} : arguments.front();
  return run_with_timeout(arguments, label, timeout_seconds);
}

std::expected<std::string, base::OsError> SystemTextFileReader::read(const std::string& path) const {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. O_NOCTTY stops a
  // terminal device from becoming the controlling terminal.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(base::last_os_error("open " + path));
  struct stat info {};
  // fstat on the already-open descriptor checks the same file that will be read, not whatever the
  // path names later.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(base::last_os_error("stat " + path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(base::OsError{EINVAL, "read " + path + " (not a regular file)"});
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("read " + path));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    // The limit is checked after each append, so exactly kMaxTextFileBytes (1048576) passes, while
    // one byte more fails with EFBIG once that chunk arrives.
    if (bytes.size() > kMaxTextFileBytes) return std::unexpected(base::OsError{EFBIG, "read " + path});
  }
  // Validation runs once over the whole text, so a multibyte character split across two 8192-byte
  // chunks is still judged whole.
  if (!base::is_valid_utf8(bytes)) return std::unexpected(base::OsError{EILSEQ, "read " + path});
  return bytes;
}

void ClockDeployClock::sleep(double seconds) const {
  // NaN fails isfinite, and the explicit <= 0 test covers zero and negatives, which keeps the
  // DeployClock contract.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  // Fractional seconds become whole nanoseconds, truncated toward zero; for example, 0.5 becomes
  // 500000000 ns.
  clock_.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::vector<std::string> SystemVideoNodeLister::list() const { return list_host_uvc_nodes(); }

DeployTransport system_deploy_transport() {
  return DeployTransport{
      .shell = std::make_shared<SystemRemoteShell>(),
      .copy = std::make_shared<SystemRemoteCopy>(),
      .local = std::make_shared<SystemLocalCommand>(),
      .files = std::make_shared<SystemTextFileReader>(),
      .clock = std::make_shared<ClockDeployClock>(),
      .video_nodes = std::make_shared<SystemVideoNodeLister>(),
  };
}

}  // namespace station::deploy
