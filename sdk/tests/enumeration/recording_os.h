// Sits between the SDK and the simulated camera and writes down every
// vendor-control request the SDK sends (bytes and monotonic time), so tests
// can check the wire and the pacing of retries.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "sys/os.h"
#include "sys/os_testing.h"

namespace kvz::testing {

struct SentRequest {
  std::int64_t at_ns;
  std::vector<std::uint8_t> bytes;
};

class RecordingOs final : public sys::Os {
public:
  RecordingOs() : inner_(&sys::os()) { previous_ = sys::testing::install_os(this); }
  ~RecordingOs() override { sys::testing::install_os(previous_); }
  RecordingOs(const RecordingOs&) = delete;
  RecordingOs& operator=(const RecordingOs&) = delete;

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  int open(const char* path, int flags, mode_t mode) override { return inner_->open(path, flags, mode); }
  int close(int fd) override { return inner_->close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request == USBDEVFS_CONTROL) {
      const auto* transfer = static_cast<const usbdevfs_ctrltransfer*>(arg);
      if (transfer->bRequestType == 0x41) {
        const auto* data = static_cast<const std::uint8_t*>(transfer->data);
        std::lock_guard lock(mutex_);
        sent_.push_back({inner_->monotonic_ns(), std::vector<std::uint8_t>(data, data + transfer->wLength)});
      }
    }
    return inner_->ioctl(fd, request, arg);
  }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return inner_->mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, size_t length) override { return inner_->munmap(addr, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override { return inner_->poll(fds, count, timeout_ms); }
  std::int64_t monotonic_ns() override { return inner_->monotonic_ns(); }
  void sleep_ns(std::int64_t ns) override { inner_->sleep_ns(ns); }

private:
  sys::Os* inner_;
  sys::Os* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

}  // namespace kvz::testing
