// The classic V4L2 memory-mapped capture loop, written straight against the
// UAPI through the device seam: what any V4L2 program does, no SDK code.
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/os.h"

namespace kvz::sim::testing {

// Retries while interrupted, then returns the ioctl's own result, leaving errno set on failure.
inline int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do rc = kvz::sys::os().ioctl(fd, request, arg);
  while (rc == -1 && errno == EINTR);
  return rc;
}

struct MappedBuffer {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// The calls are meant to go in order: open, set_format, optionally set_interval, allocate,
// queue_all and stream_on. After that, repeat next and requeue that buffer's index, then
// stream_off and close.
struct RawCapture {
  int fd = -1;
  std::uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  std::vector<MappedBuffer> buffers;
  v4l2_format format{};

  // Nonblocking by default, so DQBUF with no frame ready fails instead of waiting; next polls
  // first.
  bool open(const std::string& path, bool nonblocking = true) {
    fd = kvz::sys::os().open(path.c_str(), O_RDWR | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0), 0);
    return fd >= 0;
  }
  int set_format(std::uint32_t code, std::uint32_t width, std::uint32_t height) {
    // S_FMT writes the format the driver actually chose back into format, so callers read the
    // granted size from it afterwards.
    format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = code;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    return xioctl(fd, VIDIOC_S_FMT, &format);
  }
  int set_interval(std::uint32_t numerator, std::uint32_t denominator) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A frame interval of numerator over denominator seconds, so 1/30 asks for 30 frames a second.
    parm.parm.capture.timeperframe = {numerator, denominator};
    return xioctl(fd, VIDIOC_S_PARM, &parm);
  }
  // REQBUFS, QUERYBUF and mmap of every granted buffer; returns the count
  // granted or -1.
  int allocate(std::uint32_t count) {
    v4l2_requestbuffers request{};
    // The driver may grant a different count and writes it back, so the loop uses request.count.
    // Buffers mapped before a failure remain in buffers, and close unmaps them.
    request.count = count;
    request.type = type;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &request) != 0) return -1;
    for (std::uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = type;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0) return -1;
      void* data = kvz::sys::os().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
      if (data == MAP_FAILED) return -1;
      buffers.push_back({static_cast<std::uint8_t*>(data), buffer.length});
    }
    return static_cast<int>(request.count);
  }
  // Hands buffer index back to the driver. A dequeued buffer must be requeued this way to keep the
  // stream going.
  int queue(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.type = type;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return xioctl(fd, VIDIOC_QBUF, &buffer);
  }
  int queue_all() {
    for (std::uint32_t i = 0; i < buffers.size(); ++i) {
      if (queue(i) != 0) return -1;
    }
    return 0;
  }
  int stream_on() { return xioctl(fd, VIDIOC_STREAMON, &type); }
  int stream_off() { return xioctl(fd, VIDIOC_STREAMOFF, &type); }
  // On success, buffer.index names the mapped buffer holding the frame and bytesused gives its
  // length.
  int dequeue(v4l2_buffer& buffer) {
    buffer = {};
    buffer.type = type;
    buffer.memory = V4L2_MEMORY_MMAP;
    return xioctl(fd, VIDIOC_DQBUF, &buffer);
  }
  // Returns revents, or 0 on timeout or error, so callers test bits directly.
  short poll(int timeout_ms, short events = POLLIN) {
    pollfd entry{fd, events, 0};
    int rc;
    do rc = kvz::sys::os().poll(&entry, 1, timeout_ms);
    while (rc == -1 && errno == EINTR);
    return rc > 0 ? entry.revents : 0;
  }
  // Waits for a frame (poll then DQBUF) up to timeout_ms.
  bool next(v4l2_buffer& buffer, int timeout_ms = 1000) {
    if (!(poll(timeout_ms) & POLLIN)) return false;
    return dequeue(buffer) == 0;
  }
  void close() {
    // Buffers are unmapped before the descriptor is closed.
    for (MappedBuffer& b : buffers) kvz::sys::os().munmap(b.data, b.length);
    buffers.clear();
    if (fd >= 0) kvz::sys::os().close(fd);
    fd = -1;
  }
  ~RawCapture() { close(); }
};

}  // namespace kvz::sim::testing
