// Sits between the SDK and the simulated camera and writes down every
// vendor-control request the SDK sends (bytes and monotonic time), so tests
// can check the wire and the pacing of retries.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "forwarding_os.h"

namespace kvz::testing {

struct SentRequest {
  std::int64_t at_ns;
  std::vector<std::uint8_t> bytes;
};

class RecordingOs final : public ForwardingOs {
public:
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request == USBDEVFS_CONTROL) {
      const auto* transfer = static_cast<const usbdevfs_ctrltransfer*>(arg);
      if (transfer->bRequestType == 0x41) {
        const auto* data = static_cast<const std::uint8_t*>(transfer->data);
        std::lock_guard lock(mutex_);
        sent_.push_back({inner().monotonic_ns(), std::vector<std::uint8_t>(data, data + transfer->wLength)});
      }
    }
    return ForwardingOs::ioctl(fd, request, arg);
  }

private:
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

}  // namespace kvz::testing
