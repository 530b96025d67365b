#pragma once
// run_app: builds the application and runs its event loop. Start-up blocks
// on the SDK apartment's report before the window exists; when the window
// closes, NativeState's release runs once (recording finalized, live
// session stopped, SDK released, within a bounded wait) and the process
// ends with the loop's exit code without running static destructors.

#include "app/shell/native_state.h"
#include "app/shell/sdk_apartment.h"

namespace shell {

// `apartment` is the body of "sdk-apartment"; `parts` are the camera,
// live-session and recording sides that NativeState reaches through.
[[noreturn]] void run_app(const SdkApartmentBody& apartment, NativeStateParts parts);

}  // namespace shell
