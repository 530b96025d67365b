// An Os that installs itself over the one in force (usually the simulated
// camera) and passes every call through; tests derive from it and override
// only the calls they watch or spoil. It restores the previous Os when it
// ends, so it must end before the world under it.
#pragma once

#include "sys/os.h"
#include "sys/os_testing.h"

namespace kvz::testing {

class ForwardingOs : public sys::Os {
public:
  ForwardingOs() : inner_(&sys::os()) { previous_ = sys::testing::install_os(this); }
  ~ForwardingOs() override { sys::testing::install_os(previous_); }
  ForwardingOs(const ForwardingOs&) = delete;
  ForwardingOs& operator=(const ForwardingOs&) = delete;

  int open(const char* path, int flags, mode_t mode) override { return inner_->open(path, flags, mode); }
  int close(int fd) override { return inner_->close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return inner_->ioctl(fd, request, arg); }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return inner_->mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, size_t length) override { return inner_->munmap(addr, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override { return inner_->poll(fds, count, timeout_ms); }
  std::int64_t monotonic_ns() override { return inner_->monotonic_ns(); }
  void sleep_ns(std::int64_t ns) override { inner_->sleep_ns(ns); }

protected:
  sys::Os& inner() { return *inner_; }

private:
  sys::Os* inner_;
  sys::Os* previous_ = nullptr;
};

}  // namespace kvz::testing
