// Raw usbdevfs calls through the device seam, as any libusb-less program
// makes them: no SDK code.
#pragma once

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/wire.h"
#include "sys/os.h"

namespace kvz::sim::testing {

// Holds one usbdevfs descriptor. Every call stores its errno in error, or 0 on success, so tests
// check error right after each call. The destructor closes the descriptor.
struct RawUsb {
  int fd = -1;
  int error = 0;  // errno of the last failed call

  bool open(const std::string& path) {
    fd = kvz::sys::os().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    error = fd < 0 ? errno : 0;
    return fd >= 0;
  }
  // Interrupted ioctls are retried, so EINTR is never reported to the test.
  int call(unsigned long request, void* arg) {
    int rc;
    do rc = kvz::sys::os().ioctl(fd, request, arg);
    while (rc == -1 && errno == EINTR);
    error = rc < 0 ? errno : 0;
    return rc;
  }
  // wValue is always 0. Returns the bytes transferred, or -1 with error set.
  int control(std::uint8_t type, std::uint8_t request, std::uint16_t index, void* data, std::uint16_t length,
              unsigned timeout_ms = 1000) {
    usbdevfs_ctrltransfer t{.bRequestType = type, .bRequest = request, .wValue = 0, .wIndex = index,
                            .wLength = length, .timeout = timeout_ms, .data = data};
    return call(USBDEVFS_CONTROL, &t);
  }
  // One vendor-control exchange: the frame out, up to 60 bytes back.
  std::vector<std::uint8_t> vendor(std::vector<std::uint8_t> frame, std::uint16_t interface = 0) {
    // 0x41 and 0xc1 are the standard vendor, interface-recipient request types for host-to-device
    // and device-to-host. An OUT transfer that moves fewer bytes than the frame counts as failure.
    if (control(0x41, 0x5a, interface, frame.data(), static_cast<std::uint16_t>(frame.size())) !=
        static_cast<int>(frame.size())) {
      return {};
    }
    // The reply buffer is 60 bytes and is shrunk to the count the device actually returned.
    std::vector<std::uint8_t> reply(60);
    const int n = control(0xc1, 0x5a, interface, reply.data(), 60);
    if (n < 0) return {};
    reply.resize(static_cast<std::size_t>(n));
    return reply;
  }
  int claim(unsigned number) { return call(USBDEVFS_CLAIMINTERFACE, &number); }
  int release(unsigned number) { return call(USBDEVFS_RELEASEINTERFACE, &number); }
  int bulk(unsigned endpoint, void* data, unsigned length, unsigned timeout_ms = 1000) {
    usbdevfs_bulktransfer t{.ep = endpoint, .len = length, .timeout = timeout_ms, .data = data};
    return call(USBDEVFS_BULK, &t);
  }
  int send(const std::vector<std::uint8_t>& bytes) {
    // Copied because bulk takes a mutable pointer.
    std::vector<std::uint8_t> copy = bytes;
    // 0x09 is OUT endpoint 9. Receive uses 0x89, the same endpoint number with the IN direction
    // bit set.
    return bulk(0x09, copy.data(), static_cast<unsigned>(copy.size()));
  }
  // One IN transfer of up to `length` bytes; empty with error set on failure.
  std::vector<std::uint8_t> receive(unsigned length = 1156, unsigned timeout_ms = 1000) {
    std::vector<std::uint8_t> buffer(length);
    const int n = bulk(0x89, buffer.data(), length, timeout_ms);
    if (n < 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  void close() {
    if (fd >= 0) kvz::sys::os().close(fd);
    fd = -1;
  }
  ~RawUsb() { close(); }
};

// A "KVZB" request header and payload.
inline std::vector<std::uint8_t> kvzb(std::uint8_t opcode, std::uint32_t sequence, std::vector<std::uint8_t> payload = {},
                                      std::uint8_t flags = 0, std::uint64_t argument = 0) {
  // Header layout: magic at bytes 0 to 3, version 1 at byte 4, opcode at 5, flags at 6,
  // little-endian sequence at 8, payload length at 12 and a 64-bit argument at 16. Byte 7 and
  // bytes 24 to 31 stay zero, and the payload follows the 32-byte header.
  std::vector<std::uint8_t> out(32, 0);
  std::memcpy(out.data(), "KVZB", 4);
  out[4] = 1;
  out[5] = opcode;
  out[6] = flags;
  put_u32le(&out[8], sequence);
  put_u32le(&out[12], static_cast<std::uint32_t>(payload.size()));
  put_u64le(&out[16], argument);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kvz::sim::testing
