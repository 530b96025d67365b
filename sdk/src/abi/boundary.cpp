#include "abi/boundary.h"

#include <algorithm>

namespace kvz {
namespace {

// One buffer per thread, so a failure on one thread never disturbs the text
// another thread is about to read.
thread_local char t_last_error[KVZ_LAST_ERROR_CAPACITY] = {};

}  // namespace

void set_last_error(std::string_view text) noexcept {
  const size_t length = std::min(text.size(), size_t{KVZ_LAST_ERROR_CAPACITY - 1});
  std::memmove(t_last_error, text.data(), length);  // the text may be this buffer
  t_last_error[length] = '\0';
}

const char* last_error() noexcept { return t_last_error; }

}  // namespace kvz

extern "C" const char* kvz_get_last_error(void) noexcept { return kvz::last_error(); }
