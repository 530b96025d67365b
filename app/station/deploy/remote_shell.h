#pragma once
// The exact ssh and scp argument lists, quoting for the board's shell, and
// the small texts every deploy message is built from.

#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/command_runner.h"

namespace station::deploy {

// Where a backgrounded board command leaves its output.
inline constexpr std::string_view kBackgroundLogPath = "/tmp/station_capture_mode.log";

// "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", target, command.
// With `background`, the command becomes "nohup sh -c '<command>' >log 2>&1 &".
std::vector<std::string> ssh_arguments(std::string_view target, std::string_view command, bool background);
// "scp", "-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", local, "target:remote".
std::vector<std::string> scp_arguments(std::string_view target, std::string_view local_path,
                                       std::string_view remote_path);

// One word for a POSIX shell: unchanged when made only of safe characters,
// otherwise between apostrophes.
std::string shell_quote(std::string_view word);

// The first meaningful line of stderr, else of stdout, else "(no output)".
std::string output_summary(const CommandOutput& output);

// 60.0 → "60", 2.5 → "2.5", 0.125 → "0.125".
std::string seconds_text(double seconds);

// "pgrep -f '[l]umiquart_stereo_depth_live' 2>/dev/null | sort | tr '\n' ','"
std::string pid_query_text();
// "systemctl is-active <unit> 2>/dev/null"
std::string unit_query_text(std::string_view unit);

// Leading and trailing ASCII white space removed.
std::string trim_text(std::string_view text);
// Exactly four dot-separated parts of one to three digits, each at most 255;
// nothing around them.
bool is_dotted_quad(std::string_view text);

// An IPv4 text, or a host name of letters, digits, "." and "-" that starts
// and ends with a letter or digit. Nothing else reaches ssh or scp as a host,
// so a host can never be read as an option or carry a user part.
bool valid_board_host(std::string_view host);

}  // namespace station::deploy
