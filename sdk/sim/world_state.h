// Internal: the World's state, shared by its parts (Os dispatch, sysfs tree,
// V4L2 nodes). Everything here is guarded by State::mutex.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/camera.h"
#include "sim/usb_device.h"
#include "sim/world.h"
#include "sys/os.h"

namespace kvz::sim {

inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void die(const std::string& message);

struct CameraState;

// One V4L2 buffer of a node's queue.
struct Buffer {
  enum class Where { user, queued, done };
  Where where = Where::user;
  std::size_t offset = 0;  // m.offset, also the offset in the queue's memfd
  std::size_t length = 0;
  std::uint32_t bytesused = 0;
  std::uint32_t flags = 0;  // ERROR and the like, set when the frame is produced
  std::uint32_t sequence = 0;
  std::int64_t exposure = 0;
  timeval timestamp{};
};

// A vb2-like queue: buffers in one memfd, owned by the file that asked.
struct Queue {
  int memfd = -1;
  std::uint8_t* storage = nullptr;  // the simulator's own mapping of the memfd
  std::size_t storage_size = 0;
  std::uint64_t generation = 0;  // tells mappings of freed buffers from live ones
  std::vector<Buffer> buffers;
  std::deque<int> queued, done;
  int owner_fd = -1;
  bool streaming = false;
  std::int64_t start_exposure = 0;  // sequence 0 after STREAMON
  std::int64_t next_exposure = 0;   // next exposure to deliver or drop
  std::deque<std::int64_t> filled;  // capture: exposures put into a buffer, oldest first
};

struct Node {
  enum class Kind { capture, metadata };
  Kind kind = Kind::capture;
  int number = 0;  // /dev/videoN
  CameraState* camera = nullptr;
  std::size_t function = 0;  // index into camera->config.functions
  bool gone = false;          // unplugged: every call fails with ENODEV
  // Negotiated capture format.
  std::uint32_t fourcc = 0, width = 0, height = 0, bytesperline = 0, sizeimage = 0;
  Fraction interval{1, 30};
  Queue queue;
};

struct FunctionState {
  std::shared_ptr<Node> capture, metadata;
  bool stalled = false;
};

struct CameraState {
  CameraConfig config;
  bool plugged = false;
  std::int64_t plugged_at = 0;  // t0 of the device clocks
  unsigned devnum = 0;
  std::string device_dir;  // real path of the USB device directory
  std::vector<std::string> class_links;
  std::vector<FunctionState> functions;
  std::shared_ptr<UsbDevice> usb;  // the device node /dev/bus/usb/BBB/DDD
  // Rendered images, per (kind, width, height); rendered on first use or
  // by World::prepare_pictures. The generation counts the times it was
  // emptied, so pictures rendered from an older configuration stay out.
  std::map<std::string, std::vector<std::uint8_t>> cache;
  std::uint64_t cache_generation = 0;
  // The infrared source's newest pictures per (kind, eye, width, height):
  // the generation they were made from and their bytes. Only the newest is
  // kept, so a moving picture does not grow the cache.
  std::map<std::string, std::pair<std::uint64_t, std::vector<std::uint8_t>>> source_cache;
};

struct OpenFile {
  std::string path;
  int flags = 0;
  std::shared_ptr<Node> node;      // a V4L2 node, or
  std::shared_ptr<UsbDevice> usb;  // a USB device node
};

struct Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  std::shared_ptr<Node> node;
  std::uint64_t generation = 0;
  int buffer = 0;
  std::string path;
};

struct World::State final : kvz::sys::Os {
  WorldOptions options;
  mutable std::mutex mutex;
  std::condition_variable changed;  // plug, unplug, queue changes, time jumps
  std::string root;                 // the temporary directory holding sys/
  std::vector<std::unique_ptr<CameraState>> cameras;
  std::map<int, OpenFile> files;             // by descriptor
  std::map<std::uintptr_t, Mapping> mappings;  // by address
  CallCounters counters;
  std::array<unsigned, kOsCallCount> pending_eintr{};
  std::int64_t virtual_now = 0;
  kvz::sys::Os* previous_os = nullptr;
  std::string previous_root;

  // Clock (lock held).
  std::int64_t now() const;

  // kvz::sys::Os
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, std::size_t length) override;
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override;
  std::int64_t monotonic_ns() override;
  void sleep_ns(std::int64_t ns) override;

  // Helpers (lock held).
  bool take_eintr(OsCall call);
  void count(OsCall call) { ++counters.calls[static_cast<std::size_t>(call)]; }
  std::shared_ptr<Node> find_node(const std::string& path) const;
  // Waits until `until` (monotonic ns) or a change; advances virtual time.
  void wait_until(std::unique_lock<std::mutex>& lock, std::int64_t until);
  void protect_buffer(Node& node, int buffer, bool accessible);
};

// Sysfs tree (lock held).
void build_sysfs(World::State& state, CameraState& camera);
void remove_sysfs(World::State& state, CameraState& camera);

// V4L2 (lock held).
void init_node_format(Node& node);
int v4l2_ioctl(World::State& state, int fd, OpenFile& file, unsigned long request, void* arg,
               std::unique_lock<std::mutex>& lock);
short v4l2_poll_events(World::State& state, Node& node);
std::int64_t v4l2_next_event(World::State& state, Node& node);
void release_queue(World::State& state, Node& node);
// Frees buffers of a file that owned them (close).
void file_closed(World::State& state, int fd, OpenFile& file);

// usbdevfs (lock held).
int usb_ioctl(World::State& state, int fd, OpenFile& file, unsigned long request, void* arg,
              std::unique_lock<std::mutex>& lock);
void usb_opened(World::State& state, UsbDevice& device);
void usb_closed(UsbDevice& device, int fd);

// Device time.
std::int64_t exposure_time(const Node& node, std::int64_t exposure);
// Time of an exposure since plug-in, counted at `rate_hz` exactly (so all
// streams of one exposure agree to the tick, whatever their interval terms).
std::uint64_t exposure_ticks(const Node& node, std::int64_t exposure, std::uint64_t rate_hz);
std::uint32_t pts_of(const CameraState& camera, std::int64_t monotonic_ns);

// Content (lock held).
void produce_capture(World::State& state, Node& node, Buffer& buffer);
// The cache entries of every discrete mode `config` offers, keyed as
// produce_capture looks them up; pictures of an infrared source are left to
// their exposures.
std::map<std::string, std::vector<std::uint8_t>> render_pictures(const CameraConfig& config);
void produce_metadata(World::State& state, Node& node, Buffer& buffer);

}  // namespace kvz::sim
