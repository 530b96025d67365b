// The simulated world a test runs in: a temporary sysfs tree, the simulated
// Os installed behind the SDK's device seam, and the cameras plugged into it.
// One World at a time; it restores libc and the real /sys when it ends.
//
//   kvz::sim::World world;
//   kvz::sim::CameraId camera = world.plug_default_camera();
//   ... run the SDK ...
//   EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/camera.h"

namespace kvz::sim {

struct WorldOptions {
  // Time is virtual: it stands still until a poll, a blocking dequeue or a
  // sleep waits for it, and then jumps to the next event or the deadline.
  bool virtual_clock = false;
  // Buffer memory is inaccessible (PROT_NONE) while queued to the driver;
  // a read after QBUF (or after munmap) crashes the test.
  bool strict_memory = false;
  // Create /sys/class/video4linux (a machine without V4L2 has none).
  bool video4linux_class = true;
};

enum class OsCall { open, close, ioctl, mmap, munmap, poll };
inline constexpr std::size_t kOsCallCount = 6;

struct CallCounters {
  std::array<std::uint64_t, kOsCallCount> calls{};  // calls that reached a simulated object
  std::array<std::uint64_t, kOsCallCount> eintr{};  // of those, failed with injected EINTR
  std::uint64_t of(OsCall call) const { return calls[static_cast<std::size_t>(call)]; }
  std::uint64_t eintr_of(OsCall call) const { return eintr[static_cast<std::size_t>(call)]; }
};

struct LeakReport {
  std::vector<std::string> descriptors;
  std::vector<std::string> mappings;
  std::vector<std::string> claims;
  bool empty() const { return descriptors.empty() && mappings.empty() && claims.empty(); }
  std::string text() const;
};

struct CameraId {
  int index = -1;
  friend bool operator==(const CameraId&, const CameraId&) = default;
};

class World {
public:
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Cameras. A camera keeps its id across unplug and plug.
  CameraId add(CameraConfig config);
  CameraId plug(CameraConfig config);
  CameraId plug_default_camera(std::string serial = "KVZ0123456789ABCDEF");
  void plug(CameraId camera);
  void unplug(CameraId camera);
  bool plugged(CameraId camera) const;

  // Changes a camera's configuration (thread-safe). Knobs, settings and
  // format lists take effect at once; the sysfs shape, node numbers and USB
  // identity at the next plug. Functions may be added or removed only while
  // the camera is unplugged.
  void update(CameraId camera, const std::function<void(CameraConfig&)>& change);
  // Renders the pictures the camera's frames are cut from, for every
  // discrete mode it offers, so that the first frames of a stream cost no
  // more than later ones. Thread-safe; renders outside the world's lock, and
  // what a plug or an update emptied meanwhile is not filled from the older
  // configuration. The frames' bytes are the same either way.
  void prepare_pictures(CameraId camera);
  CameraConfig config(CameraId camera) const;
  // A stalled function delivers no frames (and no metadata) until released.
  void set_stalled(CameraId camera, std::uint8_t interface_number, bool stalled);
  // Every function of the camera at once: a camera held still.
  void set_camera_stalled(CameraId camera, bool stalled);
  // Video frames of the camera's streaming nodes that a reader has still to
  // take or give back: what a stalled camera may still deliver.
  std::size_t frames_in_flight(CameraId camera) const;

  // Where things are. Node paths are what the SDK opens ("/dev/video3");
  // sysfs directories are real paths under sysfs_root().
  std::string video_node(CameraId camera, std::uint8_t interface_number) const;
  std::string metadata_node(CameraId camera, std::uint8_t interface_number) const;
  std::string usb_device_dir(CameraId camera) const;
  std::string usb_node(CameraId camera) const;
  const std::string& sysfs_root() const;

  // Time as the simulated Os reports it (CLOCK_MONOTONIC, ns).
  std::int64_t now_ns() const;
  // Virtual clock only: moves time forward.
  void advance(std::int64_t ns);
  // The PTS (48 MHz, with the function's skew) the device clock shows at a
  // monotonic instant; a frame's PTS is this at its exposure, within a tick.
  std::uint32_t pts_at(CameraId camera, std::uint8_t interface_number, std::int64_t monotonic_ns) const;

  // The next `count` calls of this kind on simulated objects fail with EINTR.
  void inject_eintr(OsCall call, unsigned count);
  CallCounters counters() const;

  // The file the board last committed for a file kind (1 firmware, 2
  // calibration), if any, while the camera is plugged.
  std::optional<std::vector<std::uint8_t>> stored_file(CameraId camera, std::uint8_t kind) const;

  // Open simulated descriptors, live mappings and claimed interfaces.
  LeakReport leaks() const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

}  // namespace kvz::sim
