// Sits between the SDK and the simulated camera and spoils one kind of
// video-capture call: fails it with an errno, or shrinks the row layout the
// driver answers to S_FMT. Metadata-node calls pass untouched.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>

#include "interposed_os.h"

namespace kvz::testing {

struct CaptureFault {
  unsigned long request = 0;  // the ioctl to spoil; 0 with fail_mmap for mmap
  bool fail_mmap = false;
  int error = EIO;
  bool shrink_row_layout = false;  // S_FMT succeeds with bytesperline 2 x width - 2
};

class FailingOs final : public InterposedOs {
public:
  explicit FailingOs(CaptureFault fault) : fault_(fault) {}

  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request == fault_.request && is_video_capture(request, arg)) {
      if (fault_.shrink_row_layout) {
        const int result = inner().ioctl(fd, request, arg);
        auto* format = static_cast<v4l2_format*>(arg);
        format->fmt.pix.bytesperline = 2 * format->fmt.pix.width - 2;
        return result;
      }
      errno = fault_.error;
      return -1;
    }
    return inner().ioctl(fd, request, arg);
  }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    if (fault_.fail_mmap) {
      errno = fault_.error;
      return MAP_FAILED;
    }
    return inner().mmap(addr, length, prot, flags, fd, offset);
  }

private:
  static bool is_video_capture(unsigned long request, void* arg) {
    // Buffers and buffer requests carry the type after a u32; the format,
    // parameter and stream-on/off arguments begin with it.
    const bool after_u32 = request == VIDIOC_QBUF || request == VIDIOC_DQBUF || request == VIDIOC_QUERYBUF ||
                           request == VIDIOC_REQBUFS;
    return static_cast<const std::uint32_t*>(arg)[after_u32 ? 1 : 0] == V4L2_BUF_TYPE_VIDEO_CAPTURE;
  }

  CaptureFault fault_;
};

}  // namespace kvz::testing
