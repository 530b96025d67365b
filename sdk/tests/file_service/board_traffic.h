// Sits between the SDK and the simulated camera and writes down what goes to
// the board: every request parsed from the bulk OUT bytes (read with its own
// little-endian code, not the SDK's), and how many calls touched the USB
// node at all.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "interposed_os.h"

namespace kvz::testing {

struct BoardRequest {
  std::uint8_t opcode = 0, flags = 0;
  std::uint32_t sequence = 0;
  std::uint64_t argument = 0;
  std::vector<std::uint8_t> payload;
};

class BoardTraffic final : public InterposedOs {
public:
  std::vector<BoardRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::uint8_t> opcodes() const {
    std::vector<std::uint8_t> out;
    for (const BoardRequest& r : requests()) out.push_back(r.opcode);
    return out;
  }
  // Opens of a USB node and ioctls of any kind.
  unsigned usb_calls() const {
    std::lock_guard lock(mutex_);
    return usb_calls_;
  }

  int open(const char* path, int flags, mode_t mode) override {
    if (std::strncmp(path, "/dev/bus/usb/", 13) == 0) {
      std::lock_guard lock(mutex_);
      ++usb_calls_;
    }
    return inner().open(path, flags, mode);
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    {
      std::lock_guard lock(mutex_);
      ++usb_calls_;
    }
    const int result = inner().ioctl(fd, request, arg);
    if (request == USBDEVFS_BULK && result > 0) {
      const auto* transfer = static_cast<const usbdevfs_bulktransfer*>(arg);
      if ((transfer->ep & 0x80) == 0) take(static_cast<const std::uint8_t*>(transfer->data), static_cast<std::size_t>(result));
    }
    return result;
  }
private:
  static std::uint64_t le(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
  }

  void take(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    stream_.insert(stream_.end(), bytes, bytes + count);
    while (stream_.size() >= 32) {
      const std::size_t length = static_cast<std::size_t>(le(&stream_[12], 4));
      if (stream_.size() < 32 + length) return;
      BoardRequest r{stream_[5], stream_[6], static_cast<std::uint32_t>(le(&stream_[8], 4)), le(&stream_[16], 8), {}};
      r.payload.assign(stream_.begin() + 32, stream_.begin() + 32 + static_cast<long>(length));
      stream_.erase(stream_.begin(), stream_.begin() + 32 + static_cast<long>(length));
      requests_.push_back(std::move(r));
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> stream_;
  std::vector<BoardRequest> requests_;
  unsigned usb_calls_ = 0;
};

}  // namespace kvz::testing
