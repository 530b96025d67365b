// One vendor-control session per camera, shared by everything that talks to
// it, so requests to one camera never interleave while requests to different
// cameras run in parallel. The registry keeps only weak references.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kvz {

struct VendorControlSession {
  // Recursive, so a holder (the odometry read, the probe) can run further
  // transactions that lock it again.
  std::recursive_mutex mutex;
};

// The camera's session, keyed by its canonical USB device path.
std::shared_ptr<VendorControlSession> vendor_control_session(const std::string& usb_device_path);

// The next request sequence number: process-wide, starting at 1, never 0.
std::uint32_t next_control_sequence() noexcept;

}  // namespace kvz
