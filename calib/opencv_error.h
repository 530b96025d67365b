#pragma once
// OpenCV reports failures by throwing. Every OpenCV call of the engine runs
// through opencv_call, which turns whatever is thrown into the text
// "{message} (code: {code})" so no exception leaves the engine.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace calib {

// "{name}, {n}" for the codes OpenCV names (StsAssert for -215), else "{n}".
std::string opencv_code_text(int code);

// The text of the exception being handled; call only inside a catch block.
std::string current_exception_text();

template <class F>
auto opencv_call(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    return std::unexpected(current_exception_text());
  }
}

}  // namespace calib
