/*
 * Formats the web view's diagnostic lines, writes each one to the console and, when a path is
 * given, appends it to a size-rotated file, and answers whether canvas acceleration should be
 * turned off. append_webview_log stamps the message with rfc3339_utc and writes the line to the
 * console first. Only then does persist run its steps in order: create the parent directories,
 * rotate, then append. Any errno from those steps becomes a single console line, so the caller
 * never sees a failure. Each append opens and closes the file, so calls share only the file
 * itself.
 */
#include "app/shell/renderer_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <fmt/format.h>
#include <system_error>

#include "app/shell/path_names.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace shell {
namespace {

using OsResult = std::expected<void, int>;  // errno on failure

// A path with no parent needs no directories. create_directories does not treat an existing
// directory as an error, and its error_code is passed back as the raw errno value.
OsResult create_parent_directories(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // 0777 before the umask
  if (ec) return std::unexpected(ec.value());
  return {};
}

// Any stat failure, not only a missing file, skips rotation and is left for the open in
// append_line to report. A file of 1,048,577 bytes is renamed to the "log.1" name, and rename
// replaces any earlier generation.
OsResult rotate_if_large(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // not there yet: nothing to rotate
  if (static_cast<std::uintmax_t>(st.st_size) <= kRendererLogRotateAbove) return {};
  const std::filesystem::path rotated = path.parent_path() / with_extension(path.filename().string(), "log.1");
  if (::rename(path.c_str(), rotated.c_str()) != 0) return std::unexpected(errno);
  return {};
}

// write may accept fewer bytes than asked, so the loop drops what was written and writes the rest.
// An interrupted call is retried.
OsResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every record starts on a fresh line: a file whose last line was cut (a
// crash, a full disk) gets a line feed first, and a write that stops half
// way is taken back to where this append began.
OsResult append_line(const std::filesystem::path& path, std::string_view line) {
  // O_APPEND keeps every write at the end of the file. O_RDWR is needed for the pread of the last
  // byte below.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // The size before this append is what a failed write is truncated back to.
  const off_t start = st.st_size;
  char last = '\n';
  // In an empty file the assumed '\n' stands, so no feed is added. A file ending in "abc" gets
  // "\n" before the line.
  if (start > 0 && ::pread(fd.get(), &last, 1, start - 1) != 1) return std::unexpected(errno);
  OsResult written = last == '\n' ? OsResult{} : write_all(fd.get(), "\n");
  if (written) written = write_all(fd.get(), line);
  // A truncation failure is ignored; the write's errno is what gets reported.
  if (!written) (void)::ftruncate(fd.get(), start);
  return written;
}

// Directories must exist before the rotation rename and the open. Rotating before the append puts
// the new line into the fresh file.
OsResult persist(const std::filesystem::path& path, std::string_view line) {
  if (auto r = create_parent_directories(path); !r) return r;
  if (auto r = rotate_if_large(path); !r) return r;
  return append_line(path, line);
}

}  // namespace

// getenv is non-null even for a variable set to an empty value.
bool has_explicit_rendering_config() {
  for (const char* name : kRenderingVariables) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// Only minor version 50 of major 2 matches: 2.50 with no variable set gives true, while 2.51 or
// 2.50 with a variable set gives false.
bool cpu_canvas_compatibility(unsigned webkit_major, unsigned webkit_minor, bool explicit_rendering_config) {
  return webkit_major == 2 && webkit_minor == 50 && !explicit_rendering_config;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before the epoch still get a non-negative fraction. For
  // example, 0.25 s before the epoch gives whole = -1 s and nanos = 750,000,000.
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  const auto whole = floor<seconds>(since_epoch);
  const std::int64_t nanos = (since_epoch - whole).count();  // 0 ..< 1e9 after floor
  const std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
  std::tm utc{};
  ::gmtime_r(&seconds_since_epoch, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // 250,000,000 ns gives ".250", 250,000 ns gives ".000250", and 1 ns gives ".000000001".
    if (nanos % 1'000'000 == 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) text += fmt::format(".{:06}", nanos / 1'000);
    else text += fmt::format(".{:09}", nanos);
  }
  text += "+00:00";
  return text;
}

void append_webview_log(const std::optional<std::filesystem::path>& path, std::string_view message,
                        const RendererLogSink& sink) {
  // The line already ends in a line feed, so the console and the file receive the same bytes.
  const std::string line = fmt::format("[webview] {} {}\n", rfc3339_utc(sink.clock->wall_now()), message);
  std::fwrite(line.data(), 1, line.size(), sink.console);
  if (path) {
    if (auto persisted = persist(*path, line); !persisted) {
      std::fprintf(sink.console, "[webview] cannot persist renderer diagnostics: %s\n",
                   base::os_error_text(persisted.error()).c_str());
    }
  }
  // Flushing makes the line and any persist warning visible even when the stream is buffered.
  std::fflush(sink.console);
}

}  // namespace shell
