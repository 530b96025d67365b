#pragma once
// The start and stop commands: the order in which a start tears down what
// runs and builds the new session, and the stop that names one session.

#include <expected>
#include <string>
#include <string_view>

#include "app/live_session/live_session.h"
#include "app/shell/native_state.h"

namespace live {

std::expected<std::string, shell::CommandError> open_live_session(shell::NativeState& state, LiveSessionSlot& slot,
                                                                   const shell::StartLiveSessionRequest& request);

std::expected<void, shell::CommandError> stop_live_session(shell::NativeState& state, LiveSessionSlot& slot,
                                                           std::string_view session_id);

}  // namespace live
