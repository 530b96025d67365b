// The Video4Linux2 native stream: negotiation, mapped capture buffers, the
// companion UVC metadata node with its clock table, frame building, stall
// recovery. All device access goes through sys::os().
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "abi/boundary.h"
#include "enumeration/sysfs.h"
#include "stream/frame.h"
#include "stream/mjpeg_report.h"
#include "stream/native_stream.h"
#include "stream/sync_wire.h"
#include "sys/os.h"

namespace kvz {
namespace {

namespace fs = std::filesystem;

// The driver may grant fewer buffers than requested; map_capture_buffers needs more than two.
constexpr std::uint32_t kCaptureBuffers = 8;
constexpr std::uint32_t kMetadataBuffers = 8;
constexpr std::size_t kClockTableLimit = 32;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::uint32_t kUvcClockHz = 48'000'000;
constexpr std::uint32_t kUvchFourcc = v4l2_fourcc('U', 'V', 'C', 'H');
// Opening non-blocking makes VIDIOC_DQBUF fail with EAGAIN instead of waiting, so all waiting goes
// through poll with a timeout.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

// The GNU strerror_r returns a pointer that may or may not point into buffer. Its text is copied
// into the string before buffer goes out of scope.
std::string error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

struct Mapping {
  void* address = nullptr;
  std::size_t length = 0;
};

// Slots without an address are skipped, and the vector is emptied so a second call unmaps nothing.
void unmap_all(std::vector<Mapping>& buffers) {
  for (const Mapping& buffer : buffers)
    if (buffer.address != nullptr) sys::os().munmap(buffer.address, buffer.length);
  buffers.clear();
}

void close_fd(int& fd) {
  if (fd >= 0) sys::os().close(fd);
  fd = -1;
}

// The USB interface directory of a /sys/class/video4linux entry.
std::optional<std::string> interface_of(const std::string& class_entry) {
  return canonical_device_path(class_entry + "/device");
}

std::uint32_t capabilities_of(int fd) {
  v4l2_capability capability{};
  if (sys::ioctl_retrying(fd, VIDIOC_QUERYCAP, &capability) != 0) return 0;
  // device_caps, when reported, describes this node alone rather than the whole device. A failed
  // query gives 0, which matches no capability.
  return (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
}

// start opens and negotiates on first use, finds the metadata node and streams. stop halts both
// streams but keeps the capture node open and mapped, so a later start only requeues. The
// destructor releases everything.
class V4l2Stream final : public NativeStream {
public:
  explicit V4l2Stream(const ProfileRecord& record) : record_(record) {}
  // stop runs first so streaming ends before its buffers are unmapped and the node closed.
  ~V4l2Stream() override {
    stop();
    unmap_all(capture_buffers_);
    close_fd(capture_fd_);
    teardown_metadata();
  }
  V4l2Stream(const V4l2Stream&) = delete;
  V4l2Stream& operator=(const V4l2Stream&) = delete;

  kvz_status start() override;
  kvz_status read_frame(std::uint32_t timeout_ms, kvz_frame** out) override;
  kvz_status stop() override;

private:
  kvz_status os_failure(const char* operation, int error) {
    return fail(KVZ_STATUS_IO_ERROR, std::string(operation) + " " + record_.node_path + ": " + error_text(error));
  }
  kvz_status open_capture();
  kvz_status negotiate();
  kvz_status map_capture_buffers();
  void close_capture() {
    unmap_all(capture_buffers_);
    close_fd(capture_fd_);
  }
  void setup_metadata();
  bool try_setup_metadata(const std::string& path);
  void stop_metadata() {
    if (metadata_active_) {
      int type = V4L2_BUF_TYPE_META_CAPTURE;
      sys::ioctl_retrying(metadata_fd_, VIDIOC_STREAMOFF, &type);
    }
    teardown_metadata();
  }
  void teardown_metadata() {
    unmap_all(metadata_buffers_);
    clock_table_.clear();
    close_fd(metadata_fd_);
    metadata_active_ = false;
  }
  void drain_metadata();
  std::optional<UvcClockEntry> take_clock_entry(std::uint32_t sequence);
  void requeue(v4l2_buffer& buffer) { sys::ioctl_retrying(capture_fd_, VIDIOC_QBUF, &buffer); }
  // One unprefixed diagnostic line: "<what> <node path>".
  void report(const char* what) { std::fprintf(stderr, "%s %s\n", what, record_.node_path.c_str()); }
  kvz_status stall_check();

  // A private copy: negotiate writes the driver's stride into its profile, and each frame's info
  // takes the profile from here.
  ProfileRecord record_;
  int capture_fd_ = -1;
  std::vector<Mapping> capture_buffers_;
  int metadata_fd_ = -1;
  std::vector<Mapping> metadata_buffers_;
  bool metadata_active_ = false;
  // UVC clock entries keyed by metadata buffer sequence, filled by drain_metadata and consumed by
  // take_clock_entry.
  std::map<std::uint32_t, UvcClockEntry> clock_table_;
  bool streaming_ = false;
  // Armed after each delivered frame with a deadline 2 s later. The backoff doubles with each
  // recovery, up to 30 s, and drops back to 2 on each frame.
  std::int64_t stall_deadline_ = 0;
  bool stall_armed_ = false;
  std::int64_t stall_backoff_s_ = 2;
  std::uint64_t frame_counter_ = 0;
  std::uint32_t last_sequence_ = 0;
  bool has_last_sequence_ = false;
  std::uint32_t last_pts_ = 0;
  bool has_last_pts_ = false;
  // Grows by 2^32 with each detected PTS wrap, so timestamps keep increasing past a wrap.
  std::uint64_t pts_wrap_offset_ = 0;
};

kvz_status V4l2Stream::open_capture() {
  capture_fd_ = sys::os().open(record_.node_path.c_str(), kOpenFlags, 0);
  if (capture_fd_ < 0) {
    capture_fd_ = -1;
    return os_failure("open", errno);
  }
  kvz_status status = negotiate();
  if (status == KVZ_STATUS_OK) status = map_capture_buffers();
  // A failed negotiation or mapping closes the node and unmaps whatever was mapped, so the next
  // start begins from scratch.
  if (status != KVZ_STATUS_OK) close_capture();
  return status;
}

kvz_status V4l2Stream::negotiate() {
  kvz_stream_profile& profile = record_.profile;
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = profile.width;
  format.fmt.pix.height = profile.height;
  format.fmt.pix.pixelformat = record_.fourcc;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (sys::ioctl_retrying(capture_fd_, VIDIOC_S_FMT, &format) != 0) return os_failure("set format on", errno);
  const v4l2_pix_format& pix = format.fmt.pix;
  // Anything but an exact match to the requested size and format is refused rather than delivered
  // in another layout.
  if (pix.width != profile.width || pix.height != profile.height || pix.pixelformat != record_.fourcc)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "driver did not negotiate the requested exact profile");
  // For 640x480 depth, bytesperline must be at least 1280 and sizeimage at least bytesperline x
  // 480. read_frame relies on this when it packs rows.
  if (profile.format == KVZ_PIXEL_FORMAT_DEPTH16_LE) {
    // A depth row layout needs pixels: a 0 width would make the stride 0.
    if (profile.width == 0 || profile.height == 0 || std::uint64_t{pix.bytesperline} < 2ull * profile.width ||
        std::uint64_t{pix.sizeimage} < std::uint64_t{pix.bytesperline} * profile.height)
      return fail(KVZ_STATUS_PROTOCOL_ERROR, "driver returned an invalid depth row layout");
    profile.stride_bytes = pix.bytesperline;
  } else if ((record_.format_flags & 1u) == 0) {
    profile.stride_bytes = pix.bytesperline;
  }
  const std::uint32_t numerator = record_.interval_numerator;
  const std::uint32_t denominator = record_.interval_denominator;
  if (numerator != 0 && denominator != 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {numerator, denominator};
    if (sys::ioctl_retrying(capture_fd_, VIDIOC_S_PARM, &parm) != 0) return os_failure("set frame rate on", errno);
    v4l2_streamparm readback{};
    readback.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool read = sys::ioctl_retrying(capture_fd_, VIDIOC_G_PARM, &readback) == 0;
    const v4l2_fract got = readback.parm.capture.timeperframe;
    // The read-back must equal the request as a fraction. Asking for 1/30 and getting 2/60 passes
    // because 1 x 60 = 2 x 30; getting 1/25 fails.
    if (!read || got.numerator == 0 ||
        std::uint64_t{numerator} * got.denominator != std::uint64_t{got.numerator} * denominator)
      return fail(KVZ_STATUS_PROTOCOL_ERROR, "driver did not negotiate the requested exact frame interval");
  }
  return KVZ_STATUS_OK;
}

kvz_status V4l2Stream::map_capture_buffers() {
  v4l2_requestbuffers request{};
  request.count = kCaptureBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (sys::ioctl_retrying(capture_fd_, VIDIOC_REQBUFS, &request) != 0) return os_failure("allocate buffers on", errno);
  // Two or fewer granted buffers are refused and reported as ENOMEM.
  if (request.count <= 2) return os_failure("allocate buffers on", ENOMEM);
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (sys::ioctl_retrying(capture_fd_, VIDIOC_QUERYBUF, &buffer) != 0) return os_failure("query buffer on", errno);
    void* address = sys::os().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, capture_fd_,
                                   buffer.m.offset);
    if (address == MAP_FAILED) return os_failure("map buffer on", errno);
    // Mappings made so far stay here if a later step fails, and open_capture's close_capture
    // unmaps them. Buffers are queued by start, not here.
    capture_buffers_.push_back({address, buffer.length});
  }
  return KVZ_STATUS_OK;
}

void V4l2Stream::setup_metadata() {
  const std::string class_dir = sys::sysfs_path("/sys/class/video4linux");
  const std::string own_name = fs::path(record_.node_path).filename().string();
  const std::optional<std::string> own_interface = interface_of(class_dir + "/" + own_name);
  if (!own_interface) return;
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(class_dir, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  for (const std::string& name : names) {
    if (name == own_name) continue;
    // Only a sibling node on the same USB interface is considered. A node whose interface cannot
    // be resolved never equals own_interface, which is present here.
    if (interface_of(class_dir + "/" + name) != own_interface) continue;
    const std::string path = "/dev/" + name;
    const int fd = sys::os().open(path.c_str(), kOpenFlags, 0);
    if (fd < 0) continue;
    const std::uint32_t caps = capabilities_of(fd);
    sys::os().close(fd);
    // Only the first sibling able to stream metadata is tried. If its setup fails, its partial
    // state is torn down and frames fall back to driver time stamps.
    if ((caps & V4L2_CAP_META_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
      if (!try_setup_metadata(path)) teardown_metadata();
      return;
    }
  }
}

bool V4l2Stream::try_setup_metadata(const std::string& path) {
  metadata_fd_ = sys::os().open(path.c_str(), kOpenFlags, 0);
  if (metadata_fd_ < 0) return false;
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_META_CAPTURE;
  // find_uvc_clock parses only the block layout of the 'UVCH' format.
  if (sys::ioctl_retrying(metadata_fd_, VIDIOC_G_FMT, &format) != 0 || format.fmt.meta.dataformat != kUvchFourcc)
    return false;
  v4l2_requestbuffers request{};
  request.count = kMetadataBuffers;
  request.type = V4L2_BUF_TYPE_META_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (sys::ioctl_retrying(metadata_fd_, VIDIOC_REQBUFS, &request) != 0 || request.count <= 1) return false;
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_META_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (sys::ioctl_retrying(metadata_fd_, VIDIOC_QUERYBUF, &buffer) != 0) return false;
    void* address = sys::os().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, metadata_fd_,
                                   buffer.m.offset);
    if (address == MAP_FAILED) return false;
    metadata_buffers_.push_back({address, buffer.length});
    // Each buffer is queued as soon as it is mapped. A false return at any point leaves partial
    // state for setup_metadata's teardown_metadata.
    if (sys::ioctl_retrying(metadata_fd_, VIDIOC_QBUF, &buffer) != 0) return false;
  }
  int type = V4L2_BUF_TYPE_META_CAPTURE;
  if (sys::ioctl_retrying(metadata_fd_, VIDIOC_STREAMON, &type) != 0) return false;
  // Set only after stream-on, so stop_metadata issues STREAMOFF only for a node that was
  // streaming.
  metadata_active_ = true;
  return true;
}

void V4l2Stream::drain_metadata() {
  // Takes every completed buffer without waiting. On the non-blocking node, DQBUF fails once
  // nothing is ready, which ends the loop.
  while (metadata_active_) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_META_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (sys::ioctl_retrying(metadata_fd_, VIDIOC_DQBUF, &buffer) != 0) return;
    // A buffer with a bad index, an oversized byte count or the error flag is requeued without
    // being read.
    if (buffer.index < metadata_buffers_.size() && buffer.bytesused <= metadata_buffers_[buffer.index].length &&
        (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && metadata_buffers_[buffer.index].address != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(metadata_buffers_[buffer.index].address);
      if (auto entry = find_uvc_clock({bytes, buffer.bytesused})) {
        // The map is ordered by sequence, so trimming from begin() drops the lowest sequences
        // first. A repeated sequence overwrites its older entry.
        clock_table_[buffer.sequence] = *entry;
        while (clock_table_.size() > kClockTableLimit) clock_table_.erase(clock_table_.begin());
      }
    }
    sys::ioctl_retrying(metadata_fd_, VIDIOC_QBUF, &buffer);
  }
}

std::optional<UvcClockEntry> V4l2Stream::take_clock_entry(std::uint32_t sequence) {
  drain_metadata();
  auto found = clock_table_.find(sequence);
  // When no entry matches, this waits up to 10 ms once for more metadata and drains again.
  if (found == clock_table_.end() && metadata_fd_ >= 0) {
    pollfd request{metadata_fd_, POLLIN, 0};
    int ready;
    do {
      ready = sys::os().poll(&request, 1, 10);
    } while (ready == -1 && errno == EINTR);
    if (ready > 0 && (request.revents & POLLIN) && metadata_active_) {
      drain_metadata();
      found = clock_table_.find(sequence);
    }
  }
  if (found == clock_table_.end()) return std::nullopt;
  const UvcClockEntry entry = found->second;
  // Each entry serves one frame only, so it is erased once taken.
  clock_table_.erase(found);
  return entry;
}

kvz_status V4l2Stream::start() {
  if (streaming_) return KVZ_STATUS_OK;
  // stop keeps the node open, so only a first start, or a start after a failed one closed the
  // node, opens and negotiates.
  if (capture_fd_ < 0) {
    if (kvz_status status = open_capture(); status != KVZ_STATUS_OK) return status;
  }
  // Metadata is set up before capture streams, so clock entries for the first frames can already
  // be collected.
  if (!metadata_active_) setup_metadata();
  // On failure both nodes are closed and unmapped, so the next start reopens and renegotiates.
  const auto abandon = [&](const char* operation, int error) {
    stop_metadata();
    close_capture();
    return os_failure(operation, error);
  };
  // All buffers are queued on every start, since stream-off takes every buffer back from the
  // driver.
  for (std::uint32_t index = 0; index < capture_buffers_.size(); ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (sys::ioctl_retrying(capture_fd_, VIDIOC_QBUF, &buffer) != 0) return abandon("queue buffer on", errno);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (sys::ioctl_retrying(capture_fd_, VIDIOC_STREAMON, &type) != 0) return abandon("stream on", errno);
  streaming_ = true;
  // The check stays disarmed until a frame arrives, so a timeout before the first frame is a plain
  // timeout.
  stall_armed_ = false;
  stall_backoff_s_ = 2;
  return KVZ_STATUS_OK;
}

kvz_status V4l2Stream::stop() {
  if (!streaming_) return KVZ_STATUS_OK;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const bool stopped = sys::ioctl_retrying(capture_fd_, VIDIOC_STREAMOFF, &type) == 0;
  // errno is saved before stop_metadata's calls can overwrite it.
  const int error = errno;
  stop_metadata();
  // State is reset even when stream-off failed. The next frame starts a fresh sequence and PTS
  // history.
  streaming_ = false;
  has_last_sequence_ = false;
  has_last_pts_ = false;
  pts_wrap_offset_ = 0;
  if (!stopped) return os_failure("stream off", error);
  return KVZ_STATUS_OK;
}

// Runs when a read times out. Before the deadline, or before any frame has arrived since start, it
// is an ordinary timeout.
kvz_status V4l2Stream::stall_check() {
  if (!stall_armed_ || sys::os().monotonic_ns() < stall_deadline_)
    return fail(KVZ_STATUS_TIMEOUT, "stream poll timed out");
  // Successive stalls put the next deadline 2, 4, 8 and 16 s away, then 30 s from then on.
  stall_deadline_ = sys::os().monotonic_ns() + stall_backoff_s_ * kNsPerSecond;
  const std::int64_t deadline = stall_deadline_;
  const bool armed = stall_armed_;
  const std::int64_t backoff = std::min<std::int64_t>(stall_backoff_s_ * 2, 30);
  stall_backoff_s_ = backoff;
  // stop() clears the PTS history, and start() disarms the check and resets the backoff. These
  // values are saved here and restored after the restart.
  const std::uint64_t wrap_offset = pts_wrap_offset_;
  const std::uint32_t last_pts = last_pts_;
  const bool has_last_pts = has_last_pts_;
  report("recovering stalled UVC stream");
  if (kvz_status status = stop(); status != KVZ_STATUS_OK) return status;
  const kvz_status started = start();
  // Stall fields are restored even if start fails; the PTS history only when start succeeds, so
  // timestamps stay continuous.
  stall_deadline_ = deadline;
  stall_armed_ = armed;
  stall_backoff_s_ = backoff;
  if (started != KVZ_STATUS_OK) return started;
  pts_wrap_offset_ = wrap_offset;
  last_pts_ = last_pts;
  has_last_pts_ = has_last_pts;
  // A successful restart still reports TIMEOUT, since no frame was read.
  return fail(KVZ_STATUS_TIMEOUT, "stalled UVC stream restarted");
}

kvz_status V4l2Stream::read_frame(std::uint32_t timeout_ms, kvz_frame** out) {
  if (!streaming_) return fail(KVZ_STATUS_INVALID_ARGUMENT, "stream is not started");
  // One deadline covers the whole call, including polls repeated after discarded buffers.
  const std::int64_t read_deadline = sys::os().monotonic_ns() + std::int64_t{timeout_ms} * kNsPerMs;
  while (true) {
    const std::int64_t now = sys::os().monotonic_ns();
    if (now >= read_deadline) return stall_check();
    const std::int64_t left_ns = read_deadline - now;
    // Rounds down to whole milliseconds with a floor of 1: 250.7 ms left gives a 250 ms poll, and
    // 1.5 ms gives 1 ms.
    const int poll_ms = left_ns < 2 * kNsPerMs ? 1 : static_cast<int>(left_ns / kNsPerMs);
    pollfd request{capture_fd_, POLLIN | POLLPRI, 0};
    int ready;
    do {
      ready = sys::os().poll(&request, 1, poll_ms);
    } while (ready == -1 && errno == EINTR);
    if (ready < 0) return os_failure("poll", errno);
    if (request.revents & POLLNVAL) return os_failure("poll", EBADF);
    if (request.revents & (POLLERR | POLLHUP)) return os_failure("poll", ENODEV);
    if (ready == 0) return stall_check();

    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (sys::ioctl_retrying(capture_fd_, VIDIOC_DQBUF, &buffer) != 0) {
      // EAGAIN after a ready poll means nothing was dequeued, so the loop polls again with the
      // time left.
      if (errno == EAGAIN) continue;
      return os_failure("dequeue buffer on", errno);
    }
    if (buffer.index >= capture_buffers_.size() || buffer.bytesused > capture_buffers_[buffer.index].length) {
      requeue(buffer);
      report("discarding invalid V4L2 buffer on");
      continue;
    }
    if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
      requeue(buffer);
      report("discarding erroneous V4L2 frame on");
      continue;
    }
    std::unique_ptr<kvz_frame> frame(new (std::nothrow) kvz_frame);
    if (!frame) {
      requeue(buffer);
      return KVZ_STATUS_INTERNAL_ERROR;
    }
    // The clock entry is taken before the payload checks, so a frame discarded below still uses up
    // its entry.
    const std::optional<UvcClockEntry> clock = take_clock_entry(buffer.sequence);

    const std::span<const std::uint8_t> used(static_cast<const std::uint8_t*>(capture_buffers_[buffer.index].address),
                                             buffer.bytesused);
    kvz_stream_profile profile = record_.profile;
    std::optional<std::uint64_t> trailer_us;
    // Depth rows are packed to 2 x width bytes and the reported stride changed to match. A
    // 640-wide image gets 1280 bytes per row whatever the driver's stride.
    if (profile.format == KVZ_PIXEL_FORMAT_DEPTH16_LE) {
      const std::optional<FoundTrailer> trailer = find_depth_trailer(used);
      const std::size_t stride = profile.stride_bytes;
      const std::size_t row_bytes = 2 * std::size_t{profile.width};
      const std::size_t height = profile.height;
      // negotiate ensured stride >= row_bytes for this profile. The byte count is checked on every
      // frame.
      if (used.size() < stride * height || stride < row_bytes) {
        requeue(buffer);
        report("discarding short depth frame on");
        continue;
      }
      frame->payload.resize(row_bytes * height);
      pack_depth_rows(used, stride, row_bytes, height, frame->payload.data(), trailer);
      if (trailer) trailer_us = trailer->timestamp_us;
      profile.stride_bytes = static_cast<std::uint32_t>(row_bytes);
    } else if (profile.format == KVZ_PIXEL_FORMAT_MJPEG_GRAY8 || profile.format == KVZ_PIXEL_FORMAT_MJPEG_RGB) {
      const JpegScan scan = scan_jpeg(used);
      // A lone zero byte is dropped silently. Any other incomplete JPEG also goes through the
      // shared rate-limited report.
      if (scan.check != JpegCheck::complete) {
        requeue(buffer);
        if (scan.check == JpegCheck::incomplete) report_incomplete_mjpeg(record_.node_path, sys::os().monotonic_ns());
        continue;
      }
      trailer_us = scan.trailer_timestamp_us;
      frame->payload.assign(used.begin(), used.end());
    } else {
      frame->payload.assign(used.begin(), used.end());
    }

    bool repeated = false;
    std::uint64_t timestamp_us;
    if (clock) {
      if (has_last_pts_) {
        repeated = clock->pts == last_pts_;
        // A drop of more than 2^31 counts as a 32-bit wrap. Going from 0xFFFFFF00 to 0x100 adds
        // 2^32, while a small step backwards is left alone.
        if (clock->pts < last_pts_ && last_pts_ - clock->pts > 0x80000000u) pts_wrap_offset_ += 1ull << 32;
      }
      last_pts_ = clock->pts;
      has_last_pts_ = true;
      // At 48 MHz, a pts of 48,000,000 with no wrap gives 1,000,000 us.
      timestamp_us = ((clock->pts + pts_wrap_offset_) * 1'000'000ull) / kUvcClockHz;
    } else {
      timestamp_us = static_cast<std::uint64_t>(buffer.timestamp.tv_sec) * 1'000'000ull +
                     static_cast<std::uint64_t>(buffer.timestamp.tv_usec);
    }
    // Unsigned arithmetic absorbs sequence wrap. Going from 10 to 13 gives a gap of 2, and the
    // first frame after a start gives 0.
    const std::uint32_t gap = has_last_sequence_ ? buffer.sequence - 1u - last_sequence_ : 0u;
    last_sequence_ = buffer.sequence;
    has_last_sequence_ = true;

    kvz_frame_info& info = frame->info;
    info.struct_size = sizeof(kvz_frame_info);
    info.abi_version = KVZ_ABI_VERSION;
    info.profile = profile;
    info.frame_number = ++frame_counter_;
    info.host_timestamp_ns = sys::os().monotonic_ns();
    info.timestamp_us = timestamp_us;
    info.sequence = buffer.sequence;
    info.sequence_gap = gap;
    info.discontinuity = gap != 0 ? 1u : 0u;
    info.size = frame->payload.size();
    // A matched clock entry takes priority over the trailer. The trailer is used only without one,
    // with a rate of 1,000,000 since its time stamp is in microseconds.
    if (clock) {
      frame->sync = {sizeof(kvz_frame_sync_metadata), KVZ_ABI_VERSION, clock->pts, kUvcClockHz, repeated ? 3u : 1u};
      frame->uvc = {sizeof(kvz_uvc_frame_metadata), KVZ_ABI_VERSION, clock->pts, clock->pts, clock->scr_stc,
                    kUvcClockHz, buffer.sequence, clock->scr_sof, 0, repeated ? 14u : 13u};
    } else if (trailer_us) {
      frame->sync = {sizeof(kvz_frame_sync_metadata), KVZ_ABI_VERSION, *trailer_us, 1'000'000u, 1u};
    }

    // The payload is a copy, so the buffer goes back to the driver before the frame is handed out.
    requeue(buffer);
    stall_backoff_s_ = 2;
    // Each delivered frame resets the backoff and arms a stall deadline 2 s ahead.
    stall_armed_ = true;
    stall_deadline_ = sys::os().monotonic_ns() + 2 * kNsPerSecond;
    *out = frame.release();
    return KVZ_STATUS_OK;
  }
}

}  // namespace

// Nothing is opened here; start() opens the node.
kvz_status make_v4l2_stream(const ProfileRecord& profile, std::unique_ptr<NativeStream>& slot) {
  slot = std::make_unique<V4l2Stream>(profile);
  return KVZ_STATUS_OK;
}

}  // namespace kvz
