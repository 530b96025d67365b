#pragma once
// run_app: builds the application and runs its event loop. Start-up blocks
// on the SDK apartment's report before the window exists; when the window
// closes, NativeState's release runs once (recording finalized, live
// session stopped, SDK released, within a bounded wait) and the process
// ends with the loop's exit code without running static destructors.

namespace shell {

[[noreturn]] void run_app();

}  // namespace shell
