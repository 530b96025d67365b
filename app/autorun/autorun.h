#pragma once
// The automation harness: one whole station calibration without anybody at
// the screen. It picks the camera the environment names, opens the strict
// live session as the devices page does, presses the station's primary
// button through the station's own command path, follows the snapshots until
// the run ends, has the station upload the result to the board, and answers
// an exit code for the process to end with. A temporary tool: when anything
// is not exactly as required it says why and starts nothing.

#include "app/autorun/host.h"

namespace autorun {

// The process's exit code, telling a script what happened.
enum ExitCode : int {
  kExitDone = 0,           // the run succeeded and the upload reported done
  kExitRunFailed = 1,      // a snapshot unreadable during the run, start/continue refused, or the result not ok
  kExitNoSerial = 2,       // VORLIX_PELVARON_AUTORUN_SERIAL unset or empty
  kExitNothingStarted = 3, // state missing, the stub, enumeration failed, no or another camera, incomplete profiles
  kExitNoSession = 4,      // the strict live session could not be opened
  kExitUploadFailed = 5,   // the upload refused or failed, or its verdict unreadable
  kExitTimedOut = 6,       // the whole run, or the upload verdict
};

// Runs the harness on the calling thread; every line goes to host.print.
int autorun_main(const AutorunHost& host);

}  // namespace autorun
