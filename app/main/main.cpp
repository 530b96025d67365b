// Lumiquart Tool. The program takes no command-line options of its own.

#include <memory>

#include "app/accuracy/probe.h"
#include "app/capture/mcap_recording.h"
#include "app/device_management/sdk_devices.h"
#include "app/live_session/sdk_live_session.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/shell/window/malloc_arenas.h"
#include "app/shell/window/run_app.h"
#include "app/shell/window/webkit_workarounds.h"

// Each shared part is made before run_app starts.
int main() {
  shell::limit_malloc_arenas();
  shell::log_webkit_version();
  auto live_session = std::make_shared<live::SdkLiveSession>();
  // The aliasing shared_ptr points at the session's slot but shares ownership of the whole
  // session, so the slot lives as long as the recording holds it.
  auto recording = std::make_shared<accuracy::WithAccuracyProbe<capture::McapRecording>>(
      accuracy::ProbeTiming{}, std::shared_ptr<live::LiveSessionSlot>(live_session, &live_session->slot()));
  // main returns only after run_app returns, with status 0.
  shell::run_app(camera_sdk::sdk_apartment_main,
                 shell::NativeStateParts{.live_session = live_session,
                                          .recording = recording,
                                          .devices = std::make_shared<devices::SdkDevices>()});
}
