#pragma once
// Error propagation for std::expected: every fallible step is visible at the
// call site through TRY, and nothing is thrown across a boundary.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <source_location>
#include <utility>

namespace base {

// Aborts at once with one line: a broken internal invariant is a bug, and
// unwinding past it would only let other threads act on corrupt state.
[[noreturn]] inline void invariant_failed(const char* what,
                                          std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "invariant broken: %s at %s:%u\n", what, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace base

#define LQ_INVARIANT(cond)                                   \
  do {                                                       \
    if (!(cond)) [[unlikely]] ::base::invariant_failed(#cond); \
  } while (false)

// TRY(expr): evaluates a std::expected; on error returns it from the enclosing
// function (converted by std::unexpected), otherwise yields the value.
// Works for expected<void, E> too (the expression then yields void).
#define TRY(expr)                                                            \
  ({                                                                         \
    auto&& lq_try_result_ = (expr);                                          \
    if (!lq_try_result_.has_value()) [[unlikely]]                            \
      return ::std::unexpected(::std::move(lq_try_result_).error());         \
    ::base::detail::take_value(::std::move(lq_try_result_));                 \
  })

namespace base::detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace base::detail
