#pragma once

namespace base {

// A visitor made of lambdas, one per alternative of a variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate template arguments yet.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace base
