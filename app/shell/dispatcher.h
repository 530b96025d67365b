#pragma once
// invoke_handler: the one dispatcher of the page's 45 named commands. It
// matches the name exactly, reads the arguments in table order (the first
// failure rejects with the argument text), then runs the body on the main
// thread, as a task of the async runtime, or, for the three board
// calibration commands, on the one board worker in arrival order.

#include <span>
#include <string_view>

#include "app/device_management/board_calibration.h"
#include "app/shell/command_error.h"
#include "app/shell/invocation.h"
#include "base/executor.h"

namespace shell {

struct DispatchContext {
  base::Executor& runtime;
  // One thread: the board calibration commands run ssh and scp for minutes,
  // one at a time, and must not hold the window.
  base::ThreadPool& board_worker;
  // The programs those commands run against the board (ssh, scp) and their
  // clock.
  device_management::BoardCalibrationContext board_calibration = {};
};

// True when the name is one of the 45 and the call was (or will be) answered;
// false leaves the call unanswered for the framework.
bool invoke_handler(Invocation&& call, DispatchContext& context);

// The names, in table order.
std::span<const std::string_view> command_names();

}  // namespace shell
