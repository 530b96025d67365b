#pragma once
// The camera's file service takes one session at a time, and this process
// has short users of it that a user can start together: the
// device-information query and a recording's calibration snapshot. Such a
// call that finds the service busy tries again for a moment before the busy
// camera is reported. Uploads never wait, so a second upload is still
// refused at once.

#include <chrono>
#include <thread>

#include <kvz/kvz.h>

namespace camera_sdk {

// Longer than either short operation takes on a camera, shorter than any
// upload, so an upload in progress still answers "busy" soon.
inline constexpr std::chrono::milliseconds kFileServicePatience{3000};
inline constexpr std::chrono::milliseconds kFileServiceRetryPause{50};

// Calls `call` (answering a kvz_status) until it answers something other
// than KVZ_STATUS_BUSY or the patience has run out; the last answer, with
// the SDK's last error of that call, is the result.
template <typename Call>
kvz_status call_file_service_patiently(Call&& call) {
  const auto deadline = std::chrono::steady_clock::now() + kFileServicePatience;
  for (;;) {
    const kvz_status status = call();
    if (status != KVZ_STATUS_BUSY || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(kFileServiceRetryPause);
  }
}

}  // namespace camera_sdk
