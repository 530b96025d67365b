#pragma once
// A memory stream standing in for standard error: the code under test writes
// its console lines to file(), the test reads them back with text().

#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell::testing_console {

class Console {
 public:
  Console() : file_(::open_memstream(&data_, &size_)) {}
  ~Console() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace shell::testing_console
