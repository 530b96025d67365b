#pragma once
// A console for code that writes lines to a FILE*: a temporary file whose
// text the test reads back.

#include <cstdio>
#include <string>

namespace station::testing {

class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace station::testing
