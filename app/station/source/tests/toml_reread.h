#pragma once
// Re-reads a configuration file with Python's tomllib (toml_json.py beside
// this file), so a write-back is checked by a reader that shares nothing
// with ours.

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "tests/support/source_path.h"

// The interpreter, as the build found it.
#ifndef LQ_TOML_PYTHON
#define LQ_TOML_PYTHON "python3"
#endif

namespace station::testing {

// The document as JSON, or null when the reader refused the file. The
// reader needs only the standard library: isolated and without site
// packages Python starts in two thirds of the time.
inline base::json::Value toml_document(const std::filesystem::path& path) {
  const std::string command = "'" LQ_TOML_PYTHON "' -I -S '" +
                              lq::testing::source_path("app/station/source/tests/toml_json.py") + "' '" +
                              path.string() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return nullptr;
  return base::json::Value::parse(out, nullptr, false);
}

}  // namespace station::testing
