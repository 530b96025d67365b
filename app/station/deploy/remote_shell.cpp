/*
 * Builds the exact ssh and scp argument lists, quotes words for the board's POSIX shell and shapes
 * the short texts deploy messages use: a one-line summary of command output, a seconds value, and
 * the process and unit queries. It also checks dotted quads and host names before they reach ssh
 * or scp. shell_quote is used by the background ssh form and by both query builders, and trim_view
 * underlies trim_text and output_summary.
 */
#include "app/station/deploy/remote_shell.h"

#include <cmath>

#include <fmt/format.h>

#include "app/station/deploy/ascii_space.h"

namespace station::deploy {
namespace {

// Words made only of these characters stay unquoted in shell_quote; anything else, such as space,
// quotes, "$", "*" or bytes above 0x7f, forces quoting.
bool is_safe_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '%': case '+': case ',': case '-': case '.': case '/': case ':': case '=': case '@': case '_':
      return true;
    default:
      return false;
  }
}

std::string_view trim_view(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A changed host key's report opens with a line of "@"; it says nothing alone.
bool is_banner_line(std::string_view line) {
  for (char c : line) {
    if (c != '@' && !is_space(c)) return false;
  }
  return true;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// In background mode the board runs the command under nohup with both output streams sent to
// kBackgroundLogPath, and the trailing "&" leaves it running on the board. Either way the command
// travels as one argument after the target.
std::vector<std::string> ssh_arguments(std::string_view target, std::string_view command, bool background) {
  // "--" keeps a target or command that starts with "-" from being read as
  // an option.
  std::string last = background
                         ? fmt::format("nohup sh -c {} >{} 2>&1 &", shell_quote(command), kBackgroundLogPath)
                         : std::string(command);
  return {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", std::string(target), std::move(last)};
}

std::vector<std::string> scp_arguments(std::string_view target, std::string_view local_path,
                                       std::string_view remote_path) {
  return {"scp",
          "-q",
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=5",
          "--",
          std::string(local_path),
          fmt::format("{}:{}", target, remote_path)};
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe_char(static_cast<unsigned char>(c));
  if (safe) return std::string(word);
  std::string quoted = "'";
  // Inside apostrophes only the apostrophe itself is special, so each one becomes '\'' (close,
  // escaped apostrophe, reopen): it's becomes 'it'\''s'.
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Non-empty stderr wins over stdout. The first line that is not made only of "@" and spaces is
// returned, so the banner opening a host-key report is skipped in favour of the line after it.
std::string output_summary(const CommandOutput& output) {
  std::string_view text = trim_view(output.stderr_text);
  if (text.empty()) text = trim_view(output.stdout_text);
  if (text.empty()) return "(no output)";
  // ssh ends its report lines with CR LF; the CR is not part of the line.
  const auto without_cr = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline);
    if (!is_banner_line(line)) return without_cr(line);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  // Every line was a banner line: the first one is returned rather than nothing.
  return without_cr(text.substr(0, text.find('\n')));
}

// A value within a tiny tolerance of a whole number prints with no decimals. Otherwise it is
// rounded to three decimals and trailing zeros and the dot are removed: 2.5 gives "2.500" then
// "2.5", and 1.0004 gives "1.000" then "1".
std::string seconds_text(double seconds) {
  const double whole = std::trunc(seconds);
  if (std::fabs(seconds - whole) < 2.220446049250313e-16) return fmt::format("{:.0f}", whole);
  std::string text = fmt::format("{:.3f}", seconds);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string pid_query_text() {
  // The bracketed first letter still matches the process name as a regular expression, but the
  // pgrep command line itself does not contain that text, so pgrep never lists itself. Sorting
  // makes the comma-joined list comparable between calls.
  return fmt::format("pgrep -f {} 2>/dev/null | sort | tr '\\n' ','", shell_quote("[l]umiquart_stereo_depth_live"));
}

std::string unit_query_text(std::string_view unit) {
  return fmt::format("systemctl is-active {} 2>/dev/null", shell_quote(unit));
}

// Leading zeros are accepted ("010"), while empty parts reject "1..2.3" and a trailing dot. A
// fifth part fails the final count, and the three-digit limit keeps `value` small.
bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

// Labels are not checked one by one: only the first and last characters must be alphanumeric, with
// letters, digits, "." and "-" in between.
bool valid_board_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (is_dotted_quad(host)) return true;
  if (!is_alnum(host.front()) || !is_alnum(host.back())) return false;
  for (char c : host) {
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace station::deploy
