#pragma once
// Another user of a simulated camera's file service: it holds the interface
// from a descriptor of its own, as a running operation would, until it lets
// go (on destruction, or from a thread of its own after a delay).

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "sim/usb_device.h"
#include "sys/os.h"

namespace kvz::sim {

class FileServiceHolder {
 public:
  explicit FileServiceHolder(const std::string& usb_node) {
    fd_ = sys::os().open(usb_node.c_str(), O_RDWR | O_CLOEXEC, 0);
    unsigned number = kServiceInterface;
    if (fd_ >= 0 && sys::os().ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &number) != 0) let_go();
  }
  ~FileServiceHolder() {
    if (timer_.joinable()) timer_.join();
    let_go();
  }
  FileServiceHolder(const FileServiceHolder&) = delete;
  FileServiceHolder& operator=(const FileServiceHolder&) = delete;

  // Before any let_go_after.
  bool holding() const { return fd_ >= 0; }

  void let_go_after(std::chrono::milliseconds delay) {
    timer_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      let_go();
    });
  }

 private:
  // Closing the descriptor releases the claim, as the kernel does.
  void let_go() {
    const std::lock_guard lock(mutex_);
    if (fd_ >= 0) sys::os().close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::thread timer_;
};

}  // namespace kvz::sim
