#pragma once
// Runs one host program (ssh, scp, ip, nmcli) with a time-out and collects
// what it printed. Every failure is folded into the output record, so callers
// build their messages from one shape.

#include <string>
#include <string_view>
#include <vector>

namespace station::deploy {

struct CommandOutput {
  std::string stdout_text;  // valid UTF-8; empty when the program never started
  std::string stderr_text;  // valid UTF-8; the runner's own message on failure
  int status = 0;           // exit code; -1 signal; 124 time-out; 127 not started
};

// At most this much of each stream is kept; the rest is read and dropped so
// the child never blocks on a full pipe.
inline constexpr std::size_t kMaxStreamBytes = 16u << 20;

// Runs `arguments` (the first looked up on PATH) with stdin on /dev/null and
// both output streams collected. The child leads a process group of its own,
// and at the deadline the whole group is killed; a non-positive or
// non-numeric time-out kills at the first check. Returns once the child is
// reaped and its pipes are drained (never waiting more than about a second
// for descendants that still hold them).
CommandOutput run_with_timeout(const std::vector<std::string>& arguments, std::string_view label,
                               double timeout_seconds);

}  // namespace station::deploy
