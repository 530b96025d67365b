#include "sim/world.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "sim/world_state.h"
#include "sys/os_testing.h"

namespace kvz::sim {
namespace {

// Set by the constructor and cleared as the destructor's last step; it enforces one World at a
// time.
std::atomic<bool> g_world_alive{false};

}  // namespace

// Used for misuse of the simulator, such as an unknown id or an illegal update, rather than for
// errors the SDK should see.
void die(const std::string& message) {
  std::fprintf(stderr, "kvz sim: %s\n", message.c_str());
  std::abort();
}

// Lists descriptors, then mappings, then claims, each line ending in a newline; an empty report
// yields an empty string.
std::string LeakReport::text() const {
  std::string out;
  for (const auto* list : {&descriptors, &mappings, &claims}) {
    for (const std::string& line : *list) out += line + "\n";
  }
  return out;
}

// ---- World ---------------------------------------------------------------

World::World(WorldOptions options) : state_(std::make_unique<State>()) {
  // exchange returns the old value, so a second World aborts before it touches any global seam.
  if (g_world_alive.exchange(true)) die("only one World may exist at a time");
  state_->options = options;
  // Virtual time starts from the real monotonic reading, so both clocks agree when the World is
  // made.
  state_->virtual_now = kvz::sys::libc_os().monotonic_ns();
  // tmpfs when there is one: a tree is built and torn down per test.
  std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvz-sim-XXXXXX" : "/tmp/kvz-sim-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place inside `pattern`'s buffer, leaving the created
  // directory's path in it.
  if (!::mkdtemp(pattern.data())) die("cannot create the temporary sysfs root");
  state_->root = pattern;
  std::error_code ec;
  std::filesystem::create_directories(state_->root + "/sys/devices/pci0000:00/0000:00:14.0", ec);
  // The class directory is made only if the first call succeeded; a failure of either call is
  // caught by the single check below.
  if (!ec && options.video4linux_class) std::filesystem::create_directories(state_->root + "/sys/class/video4linux", ec);
  if (ec) die("cannot build the sysfs root: " + ec.message());
  // Both setters return what they replace; the destructor restores these in the reverse order.
  state_->previous_root = kvz::sys::testing::set_sysfs_root(state_->root);
  state_->previous_os = kvz::sys::testing::install_os(state_.get());
}

World::~World() {
  // Tests assert an empty report; this line helps when one forgot to.
  if (const LeakReport report = leaks(); !report.empty()) {
    std::fprintf(stderr, "kvz sim: left open at teardown:\n%s", report.text().c_str());
  }
  // The previous Os and sysfs root are put back before the cleanup, so the closes and unmaps below
  // are plain libc calls on this State's own resources.
  kvz::sys::testing::install_os(state_->previous_os);
  kvz::sys::testing::set_sysfs_root(state_->previous_root);
  {
    std::lock_guard lock(state_->mutex);
    // These are the eventfds handed out by open; closing them directly bypasses the simulated
    // close and its bookkeeping.
    for (auto& [fd, file] : state_->files) ::close(fd);
    state_->files.clear();
    for (auto& [address, mapping] : state_->mappings) ::munmap(mapping.address, mapping.length);
    state_->mappings.clear();
    for (auto& camera : state_->cameras) {
      for (FunctionState& function : camera->functions) {
        for (auto* node : {function.capture.get(), function.metadata.get()}) {
          // Only plugged cameras have nodes here, because unplug empties `functions`.
          if (node) release_queue(*state_, *node);
        }
      }
    }
  }
  std::error_code ec;
  // Errors are ignored; a partially removed tree does not stop teardown.
  std::filesystem::remove_all(state_->root, ec);
  g_world_alive.store(false);
}

// The camera starts unplugged. Cameras are never removed, so an id is a stable index: the first
// add returns index 0, the next 1.
CameraId World::add(CameraConfig config) {
  std::lock_guard lock(state_->mutex);
  auto camera = std::make_unique<CameraState>();
  camera->config = std::move(config);
  state_->cameras.push_back(std::move(camera));
  return CameraId{static_cast<int>(state_->cameras.size()) - 1};
}

CameraId World::plug(CameraConfig config) {
  CameraId id = add(std::move(config));
  plug(id);
  return id;
}

CameraId World::plug_default_camera(std::string serial) { return plug(default_camera(std::move(serial))); }

namespace {

// Aborts on an id out of range, including a default CameraId whose index is -1.
CameraState& camera_of(const World::State& state, CameraId id) {
  if (id.index < 0 || static_cast<std::size_t>(id.index) >= state.cameras.size()) die("unknown camera id");
  return *state.cameras[static_cast<std::size_t>(id.index)];
}

// Tries 0, 1, 2 and so on, returning the first number that no plugged camera's capture or metadata
// node uses; with nodes 0 and 2 taken it returns 1.
int lowest_free_node(const World::State& state) {
  for (int n = 0;; ++n) {
    bool used = false;
    for (const auto& camera : state.cameras) {
      if (!camera->plugged) continue;
      for (const FunctionState& f : camera->functions) {
        if ((f.capture && f.capture->number == n) || (f.metadata && f.metadata->number == n)) used = true;
      }
    }
    if (!used) return n;
  }
}

}  // namespace

void World::plug(CameraId id) {
  std::lock_guard lock(state_->mutex);
  CameraState& camera = camera_of(*state_, id);
  // Plugging an already plugged camera is a no-op.
  if (camera.plugged) return;
  // Two cameras cannot sit on one port.
  for (bool taken = true; taken;) {
    taken = false;
    for (const auto& other : state_->cameras) {
      if (other.get() != &camera && other->plugged && other->config.bus == camera.config.bus &&
          other->config.port == camera.config.port) {
        taken = true;
      }
    }
    if (taken) ++camera.config.port;
  }
  // Set before the nodes are numbered, so lowest_free_node counts this camera's own nodes numbered
  // so far and never hands one number out twice.
  camera.plugged = true;
  camera.plugged_at = state_->now();
  // Bumping the generation makes a concurrent prepare_pictures drop what it rendered from the
  // previous configuration.
  camera.cache.clear();
  ++camera.cache_generation;
  camera.source_cache.clear();
  // An explicit devnum wins. Otherwise the camera takes one more than the highest devnum of other
  // plugged cameras on its bus, starting from 1: the first camera gets 2, and with 2 and 5 taken
  // it gets 6.
  if (camera.config.devnum != 0) {
    camera.devnum = camera.config.devnum;
  } else {
    unsigned highest = 1;
    for (const auto& other : state_->cameras) {
      if (other.get() != &camera && other->plugged && other->config.bus == camera.config.bus) highest = std::max(highest, other->devnum);
    }
    camera.devnum = highest + 1;
  }
  // Node state is rebuilt on every plug; each function gets a fresh capture node, and a metadata
  // node only when its config says one is present.
  camera.functions.assign(camera.config.functions.size(), FunctionState{});
  for (std::size_t i = 0; i < camera.config.functions.size(); ++i) {
    const FunctionConfig& config = camera.config.functions[i];
    FunctionState& function = camera.functions[i];
    function.capture = std::make_shared<Node>();
    function.capture->kind = Node::Kind::capture;
    function.capture->camera = &camera;
    function.capture->function = i;
    function.capture->number = config.video_node >= 0 ? config.video_node : lowest_free_node(*state_);
    init_node_format(*function.capture);
    if (config.metadata.present) {
      function.metadata = std::make_shared<Node>();
      function.metadata->kind = Node::Kind::metadata;
      function.metadata->camera = &camera;
      function.metadata->function = i;
      function.metadata->number = config.metadata_node >= 0 ? config.metadata_node : lowest_free_node(*state_);
    }
  }
  // Each plug gets a new UsbDevice object; the one from an earlier plug was released at unplug.
  camera.usb = std::make_shared<UsbDevice>();
  camera.usb->camera = &camera;
  // Queues `stale_transfers` 700-byte transfers filled with 0x5a on the board before any host has
  // opened the device.
  for (unsigned i = 0; i < camera.config.board.stale_transfers; ++i) {
    const std::vector<std::uint8_t> stale(700, 0x5a);
    board_send(camera.usb->board, stale, true);
  }
  // The sysfs entries are built only after the nodes and the USB device exist, and waiters are
  // woken once everything is in place.
  build_sysfs(*state_, camera);
  state_->changed.notify_all();
}

// Sysfs goes first. Nodes and the USB device are only marked gone: open files and mappings still
// hold them through shared pointers, so their descriptors keep working objects that fail with
// ENODEV.
void World::unplug(CameraId id) {
  std::lock_guard lock(state_->mutex);
  CameraState& camera = camera_of(*state_, id);
  if (!camera.plugged) return;
  remove_sysfs(*state_, camera);
  for (FunctionState& function : camera.functions) {
    for (auto* node : {function.capture.get(), function.metadata.get()}) {
      if (!node) continue;
      node->gone = true;
      node->queue.streaming = false;
    }
  }
  camera.functions.clear();
  if (camera.usb) camera.usb->gone = true;
  camera.usb.reset();
  camera.plugged = false;
  state_->changed.notify_all();
}

bool World::plugged(CameraId id) const {
  std::lock_guard lock(state_->mutex);
  return camera_of(*state_, id).plugged;
}

// `change` runs under the world's lock, so it must not call World methods, which would lock the
// non-recursive mutex again.
void World::update(CameraId id, const std::function<void(CameraConfig&)>& change) {
  std::lock_guard lock(state_->mutex);
  CameraState& camera = camera_of(*state_, id);
  const std::size_t functions = camera.config.functions.size();
  change(camera.config);
  // Nodes of a plugged camera index its functions.
  if (camera.plugged && camera.config.functions.size() != functions) {
    die("the functions of a plugged camera cannot change; unplug it first");
  }
  // As in plug, cached pictures are dropped and the generation bumped, so renders from the old
  // configuration stay out.
  camera.cache.clear();
  ++camera.cache_generation;
  camera.source_cache.clear();
  state_->changed.notify_all();
}

CameraConfig World::config(CameraId id) const {
  std::lock_guard lock(state_->mutex);
  return camera_of(*state_, id).config;
}

// Copies the config and generation under the lock, renders without it, then relocks. Results are
// discarded if a plug or update bumped the generation meanwhile; try_emplace keeps any entry
// already rendered on first use.
void World::prepare_pictures(CameraId id) {
  CameraConfig config;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    const CameraState& camera = camera_of(*state_, id);
    config = camera.config;
    generation = camera.cache_generation;
  }
  auto pictures = render_pictures(config);
  std::lock_guard lock(state_->mutex);
  CameraState& camera = camera_of(*state_, id);
  if (camera.cache_generation != generation) return;
  for (auto& [key, bytes] : pictures) camera.cache.try_emplace(key, std::move(bytes));
}

namespace {

// Searches the configured functions, so it works while unplugged. Callers that index `functions`
// still check the bound, because an unplugged camera has none.
std::size_t function_index(const CameraState& camera, std::uint8_t interface_number) {
  for (std::size_t i = 0; i < camera.config.functions.size(); ++i) {
    if (camera.config.functions[i].interface_number == interface_number) return i;
  }
  die(fmt::format("camera has no function on interface {}", interface_number));
}

}  // namespace

void World::set_stalled(CameraId id, std::uint8_t interface_number, bool stalled) {
  std::lock_guard lock(state_->mutex);
  CameraState& camera = camera_of(*state_, id);
  const std::size_t index = function_index(camera, interface_number);
  // On an unplugged camera `functions` is empty, so the flag is not set.
  if (index < camera.functions.size()) camera.functions[index].stalled = stalled;
  state_->changed.notify_all();
}

void World::set_camera_stalled(CameraId id, bool stalled) {
  std::lock_guard lock(state_->mutex);
  for (FunctionState& function : camera_of(*state_, id).functions) function.stalled = stalled;
  state_->changed.notify_all();
}

// Counts buffers of streaming capture nodes that are with the user or done, not queued to the
// driver; metadata nodes are not counted.
std::size_t World::frames_in_flight(CameraId id) const {
  std::lock_guard lock(state_->mutex);
  const CameraState& camera = camera_of(*state_, id);
  std::size_t frames = 0;
  for (const FunctionState& function : camera.functions) {
    const Node* node = function.capture.get();
    if (!node || !node->queue.streaming) continue;
    frames += static_cast<std::size_t>(std::ranges::count_if(
        node->queue.buffers, [](const Buffer& buffer) { return buffer.where != Buffer::Where::queued; }));
  }
  return frames;
}

namespace {

// Returns an empty string when the camera is unplugged or the function has no node of that kind.
std::string node_path(const World::State& state, CameraId id, std::uint8_t interface_number, bool metadata) {
  std::lock_guard lock(state.mutex);
  CameraState& camera = camera_of(state, id);
  const std::size_t index = function_index(camera, interface_number);
  if (index >= camera.functions.size()) return {};
  const auto& node = metadata ? camera.functions[index].metadata : camera.functions[index].capture;
  return node ? fmt::format("/dev/video{}", node->number) : std::string{};
}

}  // namespace

std::string World::video_node(CameraId id, std::uint8_t interface_number) const {
  return node_path(*state_, id, interface_number, false);
}

std::string World::metadata_node(CameraId id, std::uint8_t interface_number) const {
  return node_path(*state_, id, interface_number, true);
}

std::string World::usb_device_dir(CameraId id) const {
  std::lock_guard lock(state_->mutex);
  return camera_of(*state_, id).device_dir;
}

// Zero-padded to three digits, the same form open matches: bus 1, devnum 2 gives
// /dev/bus/usb/001/002.
std::string World::usb_node(CameraId id) const {
  std::lock_guard lock(state_->mutex);
  const CameraState& camera = camera_of(*state_, id);
  return fmt::format("/dev/bus/usb/{:03}/{:03}", camera.config.bus, camera.devnum);
}

const std::string& World::sysfs_root() const { return state_->root; }

std::int64_t World::now_ns() const {
  std::lock_guard lock(state_->mutex);
  return state_->now();
}

// Aborts without the virtual clock; a zero or negative step leaves time alone but still wakes
// waiters.
void World::advance(std::int64_t ns) {
  std::lock_guard lock(state_->mutex);
  if (!state_->options.virtual_clock) die("advance() needs the virtual clock");
  if (ns > 0) state_->virtual_now += ns;
  state_->changed.notify_all();
}

// The skew is added modulo 2^32, as the device's 32-bit PTS wraps. The function is found in the
// config, so this also answers for an unplugged camera.
std::uint32_t World::pts_at(CameraId id, std::uint8_t interface_number, std::int64_t monotonic_ns) const {
  std::lock_guard lock(state_->mutex);
  const CameraState& camera = camera_of(*state_, id);
  const FunctionConfig& function = camera.config.functions[function_index(camera, interface_number)];
  return static_cast<std::uint32_t>(pts_of(camera, monotonic_ns) + static_cast<std::uint32_t>(function.metadata.pts_skew_ticks));
}

// Counts add up: two calls of 3 queue 6 failures for that call kind.
void World::inject_eintr(OsCall call, unsigned count) {
  std::lock_guard lock(state_->mutex);
  state_->pending_eintr[static_cast<std::size_t>(call)] += count;
}

CallCounters World::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

// Returns a copy, or nullopt when the camera is unplugged (its UsbDevice is released) or nothing
// of that kind was committed.
std::optional<std::vector<std::uint8_t>> World::stored_file(CameraId id, std::uint8_t kind) const {
  std::lock_guard lock(state_->mutex);
  const CameraState& camera = camera_of(*state_, id);
  if (!camera.usb) return std::nullopt;
  const auto found = camera.usb->board.stored.find(kind);
  if (found == camera.usb->board.stored.end()) return std::nullopt;
  return found->second;
}

// Claims are reported only for plugged cameras, because unplug releases the UsbDevice that records
// them.
LeakReport World::leaks() const {
  std::lock_guard lock(state_->mutex);
  LeakReport report;
  for (const auto& [fd, file] : state_->files) {
    report.descriptors.push_back(fmt::format("descriptor {} of {} is still open", fd, file.path));
  }
  for (const auto& camera : state_->cameras) {
    if (!camera->usb) continue;
    for (const auto& [number, fd] : camera->usb->claims) {
      report.claims.push_back(fmt::format("interface {} of {} is still claimed by descriptor {}", number,
                                          fmt::format("/dev/bus/usb/{:03}/{:03}", camera->config.bus, camera->devnum), fd));
    }
  }
  for (const auto& [address, mapping] : state_->mappings) {
    report.mappings.push_back(fmt::format("buffer {} of {} is still mapped at {} ({} bytes)", mapping.buffer,
                                          mapping.path, mapping.address, mapping.length));
  }
  return report;
}

// ---- clock ---------------------------------------------------------------

std::int64_t World::State::now() const {
  // Callers hold the lock; the Os entry monotonic_ns takes it itself.
  return options.virtual_clock ? virtual_now : kvz::sys::libc_os().monotonic_ns();
}

std::int64_t World::State::monotonic_ns() {
  std::lock_guard lock(mutex);
  return now();
}

// With the virtual clock, sleeping jumps time forward at once and wakes waiters. Otherwise the
// lock is released before the real sleep so other threads can go on.
void World::State::sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  std::unique_lock lock(mutex);
  if (options.virtual_clock) {
    virtual_now += ns;
    changed.notify_all();
    return;
  }
  lock.unlock();
  kvz::sys::libc_os().sleep_ns(ns);
}

// Under the virtual clock a finite deadline moves time forward, never back, and returns at once;
// callers loop and re-evaluate. Only kNever blocks until a change. Real waits may wake early or
// spuriously, which the poll loop tolerates by checking again.
void World::State::wait_until(std::unique_lock<std::mutex>& lock, std::int64_t until) {
  if (options.virtual_clock) {
    if (until != kNever) {
      if (until > virtual_now) virtual_now = until;
      changed.notify_all();
      return;
    }
    changed.wait(lock);
    return;
  }
  if (until == kNever) {
    changed.wait(lock);
    return;
  }
  // The steady clock is CLOCK_MONOTONIC on Linux.
  changed.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
}

// Consumes one pending failure, counts it and sets errno; the caller returns its own failure
// value. The call has already been counted, so `eintr` is a subset of `calls`.
bool World::State::take_eintr(OsCall call) {
  unsigned& pending = pending_eintr[static_cast<std::size_t>(call)];
  if (pending == 0) return false;
  --pending;
  ++counters.eintr[static_cast<std::size_t>(call)];
  errno = EINTR;
  return true;
}

// A plugged camera configured with device_nodes_missing is skipped, so opening its /dev/video
// paths fails with ENOENT.
std::shared_ptr<Node> World::State::find_node(const std::string& path) const {
  for (const auto& camera : cameras) {
    if (!camera->plugged || camera->config.sysfs.device_nodes_missing) continue;
    for (const FunctionState& function : camera->functions) {
      for (const auto& node : {function.capture, function.metadata}) {
        if (node && path == fmt::format("/dev/video{}", node->number)) return node;
      }
    }
  }
  return nullptr;
}

// ---- Os: descriptors -----------------------------------------------------

int World::State::open(const char* path, int flags, mode_t mode) {
  // A null path becomes an empty name and goes to libc.
  const std::string name = path ? path : "";
  // Other paths go straight to libc without the lock, counting or injected EINTR.
  if (!name.starts_with("/dev/video") && !name.starts_with("/dev/bus/usb/")) {
    return kvz::sys::libc_os().open(path, flags, mode);
  }
  std::lock_guard lock(mutex);
  count(OsCall::open);
  if (take_eintr(OsCall::open)) return -1;
  std::shared_ptr<Node> node = find_node(name);
  std::shared_ptr<UsbDevice> usb;
  // A path that names no video node is matched against each plugged camera's USB node path, and
  // the configured open_error, if nonzero, is returned as errno.
  if (!node) {
    for (const auto& camera : cameras) {
      if (camera->plugged && name == fmt::format("/dev/bus/usb/{:03}/{:03}", camera->config.bus, camera->devnum)) {
        usb = camera->usb;
      }
    }
    if (!usb) {
      errno = ENOENT;
      return -1;
    }
    if (usb->camera->config.control.open_error) {
      errno = usb->camera->config.control.open_error;
      return -1;
    }
    usb_opened(*this, *usb);
  }
  // A real descriptor, so its number is unique and a stray libc call on it
  // fails harmlessly instead of touching something else.
  const int fd = ::eventfd(0, EFD_CLOEXEC | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
  if (fd < 0) return -1;
  // The record is keyed by the eventfd's number; the node or USB pointer that is not used stays
  // null.
  files[fd] = OpenFile{.path = name, .flags = flags, .node = std::move(node), .usb = std::move(usb)};
  return fd;
}

// Descriptors not in `files` are libc's own and go straight to it.
int World::State::close(int fd) {
  std::unique_lock lock(mutex);
  auto it = files.find(fd);
  if (it == files.end()) {
    lock.unlock();
    return kvz::sys::libc_os().close(fd);
  }
  count(OsCall::close);
  // As on Linux, a close interrupted by a signal has still released the
  // descriptor; retrying it is a bug (the retry reaches libc and fails).
  const bool interrupted = take_eintr(OsCall::close);
  // The file's buffers and USB claims are released, the record is erased and the eventfd closed
  // before any injected EINTR is reported.
  file_closed(*this, fd, it->second);
  if (it->second.usb) usb_closed(*it->second.usb, fd);
  files.erase(it);
  ::close(fd);
  changed.notify_all();
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  return 0;
}

// USB descriptors are checked first; a V4L2 descriptor whose node was unplugged gets ENODEV. The
// handlers receive the lock so they can wait on `changed`, for example in a blocking dequeue.
int World::State::ioctl(int fd, unsigned long request, void* arg) {
  std::unique_lock lock(mutex);
  auto it = files.find(fd);
  if (it == files.end()) {
    lock.unlock();
    return kvz::sys::libc_os().ioctl(fd, request, arg);
  }
  count(OsCall::ioctl);
  if (take_eintr(OsCall::ioctl)) return -1;
  OpenFile& file = it->second;
  if (file.usb) {
    if (file.usb->gone) {
      errno = ENODEV;
      return -1;
    }
    return usb_ioctl(*this, fd, file, request, arg, lock);
  }
  if (!file.node || file.node->gone) {
    errno = ENODEV;
    return -1;
  }
  return v4l2_ioctl(*this, fd, file, request, arg, lock);
}

// Only mappings of the queue's current generation are changed; mappings that survive from freed
// buffers are left alone.
void World::State::protect_buffer(Node& node, int buffer, bool accessible) {
  if (!options.strict_memory) return;
  for (auto& [address, mapping] : mappings) {
    if (mapping.node.get() == &node && mapping.buffer == buffer && mapping.generation == node.queue.generation) {
      ::mprotect(mapping.address, mapping.length, accessible ? PROT_READ | PROT_WRITE : PROT_NONE);
    }
  }
}

void* World::State::mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  std::unique_lock lock(mutex);
  auto it = files.find(fd);
  if (it == files.end()) {
    lock.unlock();
    return kvz::sys::libc_os().mmap(addr, length, prot, flags, fd, offset);
  }
  count(OsCall::mmap);
  if (take_eintr(OsCall::mmap)) return MAP_FAILED;
  Node* node = it->second.node.get();
  // A USB descriptor cannot be mapped: ENODEV once unplugged, EINVAL before.
  if (it->second.usb) {
    errno = it->second.usb->gone ? ENODEV : EINVAL;
    return MAP_FAILED;
  }
  if (!node || node->gone) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  Queue& queue = node->queue;
  // vb2: the mapping must be shared, readable, and name one buffer by its
  // offset, no longer than the buffer.
  if (!(flags & MAP_SHARED) || !(prot & PROT_READ) || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The offset must equal some buffer's m.offset exactly; an offset inside a buffer matches none
  // and fails.
  int index = -1;
  for (std::size_t i = 0; i < queue.buffers.size(); ++i) {
    if (queue.buffers[i].offset == static_cast<std::size_t>(offset)) index = static_cast<int>(i);
  }
  if (index < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const Buffer& buffer = queue.buffers[static_cast<std::size_t>(index)];
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The length may reach the buffer's size rounded up to whole pages: a 5000-byte buffer with
  // 4096-byte pages allows up to 8192 bytes.
  if (length > (buffer.length + page - 1) / page * page) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // MAP_FIXED is dropped, so `addr` is only a hint. The queue's memfd is mapped at the same
  // offset, so the caller shares memory with the simulator's storage.
  void* address = ::mmap(addr, length, prot, flags & ~MAP_FIXED, queue.memfd, offset);
  if (address == MAP_FAILED) return MAP_FAILED;
  // The generation recorded here lets protect_buffer skip this mapping once the buffers are freed.
  mappings[reinterpret_cast<std::uintptr_t>(address)] =
      Mapping{address, length, it->second.node, queue.generation, index, it->second.path};
  // A buffer not with the user starts out inaccessible under strict memory.
  if (options.strict_memory && buffer.where != Buffer::Where::user) ::mprotect(address, length, PROT_NONE);
  return address;
}

// Lookup is by exact start address; an address inside a mapping is not found and goes to libc.
int World::State::munmap(void* addr, std::size_t length) {
  std::unique_lock lock(mutex);
  auto it = mappings.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it == mappings.end()) {
    lock.unlock();
    return kvz::sys::libc_os().munmap(addr, length);
  }
  count(OsCall::munmap);
  if (take_eintr(OsCall::munmap)) return -1;
  // Only whole mappings are given back; a partial unmap is refused.
  if (length != it->second.length) {
    errno = EINVAL;
    return -1;
  }
  ::munmap(addr, length);
  mappings.erase(it);
  return 0;
}

int World::State::poll(struct pollfd* fds, nfds_t count_fds, int timeout_ms) {
  std::unique_lock lock(mutex);
  bool any_simulated = false, any_real = false;
  for (nfds_t i = 0; i < count_fds; ++i) {
    if (files.count(fds[i].fd)) any_simulated = true;
    else if (fds[i].fd >= 0) any_real = true;
  }
  // A set of only real descriptors goes wholly to libc; in a mixed set, the real ones are polled
  // with zero timeout on each pass.
  if (!any_simulated) {
    lock.unlock();
    return kvz::sys::libc_os().poll(fds, count_fds, timeout_ms);
  }
  count(OsCall::poll);
  if (take_eintr(OsCall::poll)) return -1;
  // A negative timeout never expires. A 250 ms timeout at time T gives T + 250,000,000 ns, and 0
  // gives the current time, so one pass runs and then 0 is returned.
  const std::int64_t deadline = timeout_ms < 0 ? kNever : now() + std::int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    int ready = 0;
    std::int64_t next = deadline;
    for (nfds_t i = 0; i < count_fds; ++i) {
      pollfd& entry = fds[i];
      entry.revents = 0;
      auto it = files.find(entry.fd);
      if (it == files.end()) {
        if (entry.fd < 0) continue;
        pollfd copy = entry;
        if (::poll(&copy, 1, 0) > 0) entry.revents = copy.revents;
      } else if (it->second.usb) {
        // An open USB node is always writable when asked, and hangs up once unplugged.
        entry.revents = it->second.usb->gone ? POLLERR | POLLHUP : static_cast<short>(entry.events & POLLOUT);
      } else if (!it->second.node || it->second.node->gone) {
        entry.revents = POLLERR | POLLHUP;
      } else {
        const short events = v4l2_poll_events(*this, *it->second.node);
        // Only requested events are returned, but error and hang-up bits always come through.
        entry.revents = static_cast<short>(events & (entry.events | POLLERR | POLLHUP | POLLNVAL));
        // For an idle node, the wait is shortened to its next event so the loop wakes when a frame
        // is due.
        if (!entry.revents) next = std::min(next, v4l2_next_event(*this, *it->second.node));
      }
      if (entry.revents) ++ready;
    }
    if (ready > 0) return ready;
    const std::int64_t current = now();
    // The deadline is checked only after a full pass, so an already expired timeout still reports
    // descriptors that are ready.
    if (deadline != kNever && current >= deadline) return 0;
    // Real descriptors are looked at again every 10 ms.
    if (any_real) next = std::min(next, current + 10'000'000);
    // Under the virtual clock this moves time to `next` instead of blocking, including the 10 ms
    // step when real descriptors are present.
    wait_until(lock, next);
  }
}

}  // namespace kvz::sim
