/*
 * Runs node on a reader script from the source tree through popen, every argument single-quoted
 * into one shell word, and keeps all it prints and pclose's status.
 */
#include "tests/support/node_reader.h"

#include <cstdio>

#include "tests/support/source_path.h"

namespace lq::testing {
namespace {

// One shell word: inside single quotes only a quote itself needs care.
std::string quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A quote ends the quoting, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ReaderRun run_node_reader(std::string_view reader, const std::vector<std::string>& arguments) {
  std::string command = "node " + quoted(source_path("tests/readers/" + std::string(reader)));
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  ReaderRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When no shell starts, output stays empty and status stays -1.
  if (pipe == nullptr) return run;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace lq::testing
