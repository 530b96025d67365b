// Runs one of the independent npm readers in tests/readers/ (they share no
// code with our writers) and collects what it prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lq::testing {

struct ReaderRun {
  std::string output;  // standard output; standard error goes to the test's
  int status = -1;     // as pclose answers it: 0 when the reader accepted; -1 when it could not start
};

// `node tests/readers/<reader> <arguments...>`, each argument passed as one
// word whatever it holds.
ReaderRun run_node_reader(std::string_view reader, const std::vector<std::string>& arguments);

}  // namespace lq::testing
