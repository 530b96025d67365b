/*
 * Shared rig helpers. File read and write, one-shot commands through the deploy runner, and
 * mkdtemp-made rig folders. Also folder checks for PATH and ssh use, and parsing of NUL-separated
 * argv logs. EnvironmentChange records every live change of a variable in one process-wide table
 * under a mutex, so undo can tell whether a later change still holds the variable. RigProcess
 * forks and execs a long-lived child and kills and reaps it when stopped, destroyed or
 * overwritten.
 */
#include "tools/fake_board/rig_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/station/deploy/command_runner.h"
#include "app/station/deploy/deploy_plan.h"
#include "tools/fake_board/scratch_root.h"

namespace fake_board {

std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text,
                                            std::filesystem::perms mode) {
  std::error_code error;
  // A failure here is ignored; it shows up when the file cannot be written.
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Closing first makes a failed final flush count as a failed write.
  if (!out) return std::unexpected("cannot write " + path.string());
  std::filesystem::permissions(path, mode, error);
  if (error) return std::unexpected("cannot chmod " + path.string());
  return {};
}

// A missing or unreadable file reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<std::string, std::string> run_checked(const std::vector<std::string>& arguments) {
  const auto out = station::deploy::run_with_timeout(arguments, arguments.empty() ? "" : arguments[0], 60);
  if (out.status != 0) {
    std::string joined;
    // For {"ip","link","up"} returning 2 the error reads "ip link up returned 2: " followed by
    // stderr, then stdout.
    for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
    return std::unexpected(joined + " returned " + std::to_string(out.status) + ": " + out.stderr_text +
                           out.stdout_text);
  }
  return out.stdout_text;
}

std::expected<std::filesystem::path, std::string> make_rig_dir(std::string_view prefix) {
  return make_rig_dir(prefix, rig_scratch_root());
}

std::expected<std::filesystem::path, std::string> make_rig_dir(std::string_view prefix,
                                                               const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so `pattern`
  // becomes the returned path.
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot create a rig directory under " + root.string());
  return std::filesystem::path(pattern);
}

void remove_rig_dir(const std::filesystem::path& directory) {
  const char* keep = std::getenv("LQ_KEEP_RIGS");
  // A rig that never started has an empty root, so its destructor removes nothing.
  if (directory.empty() || (keep && std::string_view(keep) == "1")) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// ssh and sshd read a word between double quotes with its spaces and
// apostrophes, but no quoting there keeps a double quote or a backslash
// (their escapes differ between OpenSSH releases), a line end, or a "%" or
// "$" (ssh expands %-tokens and ${...} in key and known-hosts paths, quoted
// or not).
std::expected<void, std::string> check_rig_folder(std::string_view rig, const std::filesystem::path& folder,
                                                  bool in_ssh_configuration) {
  const std::string text = folder.string();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7f;
    const bool ssh_word_breaker = control || c == '"' || c == '\\' || c == '%' || c == '$';
    // A ":" is refused always; the other characters only when the folder goes into ssh
    // configuration. The first offending character ends the check, e.g. "/home/a:b" is refused for
    // PATH.
    if (c != ':' && !(in_ssh_configuration && ssh_word_breaker)) continue;
    // A control character is named, not printed.
    const std::string shown = control ? "a control character" : fmt::format("\"{}\"", c);
    return std::unexpected(fmt::format(
        "{} cannot start under {}: the path holds {}, which {} cannot carry; make the clone (or its build folder) in "
        "a folder whose path has none",
        rig, station::deploy::escape_controls(text), shown, c == ':' ? "PATH" : "the rig's ssh configuration"));
  }
  return {};
}

namespace {

// The live changes of one variable, oldest first. A change that ends while a
// later one of the same variable still lives leaves the variable to it, and
// hands it the value to give back, so the last to end restores what was there
// before the first, in whichever order they end.
struct LiveChange {
  // Ids rise with creation, so each list stays oldest first.
  std::uint64_t id;
  // nullopt when the variable was unset.
  std::optional<std::string> before;
  std::string set_to;
};

struct LiveChanges {
  std::mutex mutex;
  std::map<std::string, std::vector<LiveChange>> of;
  std::uint64_t next_id = 1;
};

LiveChanges& live_changes() {
  // Built once on first use, shared by every change in the process.
  static LiveChanges changes;
  return changes;
}

// PATH as `now` without its `entry`; `now` when it has none.
std::string without_path_entry(const std::string& now, const std::string& entry) {
  // Colons on both ends let the first and last entries match and keep "/a/bin" from matching
  // "/a/bin2". With now "/r/bin:/usr/bin" and entry "/r/bin", erasing 7 characters at 0 leaves
  // ":/usr/bin:", and the trim gives "/usr/bin". Only the first match goes.
  std::string entries = ":" + now + ":";
  const auto at = entries.find(":" + entry + ":");
  if (at == std::string::npos) return now;
  entries.erase(at, entry.size() + 1);
  return entries.substr(1, entries.size() - 2);
}

}  // namespace

EnvironmentChange EnvironmentChange::set(std::string name, const std::string& value) {
  LiveChanges& live = live_changes();
  std::lock_guard lock(live.mutex);
  EnvironmentChange change;
  change.id_ = live.next_id++;
  // Read before setenv overwrites it, and copied into the list.
  const char* before = std::getenv(name.c_str());
  live.of[name].push_back({change.id_, before ? std::optional<std::string>(before) : std::nullopt, value});
  ::setenv(name.c_str(), value.c_str(), 1);
  change.name_ = std::move(name);
  return change;
}

EnvironmentChange EnvironmentChange::prepend_path(const std::filesystem::path& directory) {
  const char* before = std::getenv("PATH");
  // With PATH unset the fallback follows the directory, yet the recorded value stays nullopt, so
  // the last change to end unsets PATH.
  EnvironmentChange change = set("PATH", directory.string() + ":" + (before ? before : "/usr/bin:/bin"));
  change.path_entry_ = directory.string();
  return change;
}

// The moved-from object's name becomes empty, so its destructor undoes nothing.
EnvironmentChange::EnvironmentChange(EnvironmentChange&& other) noexcept
    : name_(std::exchange(other.name_, {})), id_(other.id_), path_entry_(std::move(other.path_entry_)) {}

EnvironmentChange& EnvironmentChange::operator=(EnvironmentChange&& other) noexcept {
  if (this != &other) {
    // The change this object held ends before it takes over the other's.
    undo();
    name_ = std::exchange(other.name_, {});
    id_ = other.id_;
    path_entry_ = std::move(other.path_entry_);
  }
  return *this;
}

EnvironmentChange::~EnvironmentChange() { undo(); }

void EnvironmentChange::undo() {
  // Empty after a move or an earlier undo.
  if (name_.empty()) return;
  LiveChanges& live = live_changes();
  std::lock_guard lock(live.mutex);
  std::vector<LiveChange>& changes = live.of[name_];
  // A live change absent from the table means the table and the environment no longer agree; the
  // process aborts instead of guessing.
  const auto mine = std::ranges::find(changes, id_, &LiveChange::id);
  if (mine == changes.end()) {
    std::fprintf(stderr, "rig environment: a live change of %s is missing from its list\n", name_.c_str());
    std::abort();
  }
  const char* now = std::getenv(name_.c_str());
  // A later change still holds the variable, so it inherits the value to restore. The variable
  // keeps its current value, except that PATH drops this change's entry.
  if (const auto later = std::next(mine); later != changes.end()) {
    // A later rig set the variable after this one and still holds it.
    later->before = std::move(mine->before);
    if (now && !path_entry_.empty()) ::setenv(name_.c_str(), without_path_entry(now, path_entry_).c_str(), 1);
  } else if (now && now == mine->set_to) {
    if (mine->before) ::setenv(name_.c_str(), mine->before->c_str(), 1);
    else ::unsetenv(name_.c_str());
  } else if (now && !path_entry_.empty()) {
    // Another rig changed PATH after this one: only this entry goes.
    ::setenv(name_.c_str(), without_path_entry(now, path_entry_).c_str(), 1);
  }
  // The variable's list goes when its last live change ends.
  changes.erase(mine);
  if (changes.empty()) live.of.erase(name_);
  name_.clear();
}

// Fields end at NUL bytes; trailing bytes with no NUL are dropped. E.g. "2\0ssh\0-V\0" gives one
// record {"ssh","-V"}.
std::vector<std::vector<std::string>> read_argv_log(const std::filesystem::path& path) {
  const std::string bytes = read_text(path);
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::vector<std::string>> records;
  for (std::size_t i = 0; i < fields.size();) {
    // A count that is not a number makes stoul throw. A record cut short by the end of the log
    // keeps the fields that are there.
    const std::size_t count = std::stoul(fields[i++]);
    std::vector<std::string> record;
    for (std::size_t k = 0; k < count && i < fields.size(); ++k) record.push_back(fields[i++]);
    records.push_back(std::move(record));
  }
  return records;
}

std::expected<RigProcess, std::string> RigProcess::start(const std::vector<std::string>& arguments,
                                                         const std::filesystem::path& log) {
  // The pointers point into `arguments`, which stays alive until the child's exec.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before fork, so the child only opens, duplicates and execs.
  const std::string log_path = log.string();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // 126 when /dev/null or the log cannot be opened, 127 when exec fails.
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::closefrom(3);
    // The signal mask survives fork and exec; lq_fake_board_hold blocks SIGTERM and SIGINT, so
    // without this reset its children would start with them blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  RigProcess process;
  process.pid_ = pid;
  return process;
}

// The source is left at -1, so its stop does nothing.
RigProcess::RigProcess(RigProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
RigProcess& RigProcess::operator=(RigProcess&& other) noexcept {
  if (this != &other) {
    // A child this object already owns is killed before it takes the other's.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}
RigProcess::~RigProcess() { stop(); }

void RigProcess::stop() {
  // Zero or below means no child, e.g. after a move or a stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is reaped and leaves no zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace fake_board
