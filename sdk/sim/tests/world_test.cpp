/*
 * Drives a simulated World that, while alive, replaces the process-wide kvz::sys::os() and roots
 * sysfs paths in a private tree, and checks what a camera enumerator would see there. Plugging a
 * CameraConfig builds USB device and interface directories, class links under video4linux and /dev
 * nodes that are reached through os(). Tests open those nodes with RawCapture or raw os() calls
 * and drive V4L2 ioctls. They then check the sysfs layout, unplug and replug behaviour, injected
 * EINTR counts and the leak report of open descriptors and mappings, which most tests expect to be
 * empty at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sim/world.h"
#include "sys/os.h"
#include "sim/tests/raw_v4l2.h"

namespace kvz::sim {
namespace {

namespace fs = std::filesystem;
using testing::RawCapture;
using testing::xioctl;

// Returns "<missing>" when the file cannot be opened, which tests tell apart from an existing
// empty file read as "". The last short read fails the stream but still sets gcount, so the tail
// is appended before the loop stops.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::string content;
  char chunk[256];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) content.append(chunk, static_cast<std::size_t>(in.gcount()));
  return content;
}

// The interface directory a class entry's "device" link resolves to.
std::string interface_of(const World& world, const std::string& node_name) {
  // Any resolution error, such as a dangling link, yields an empty string rather than an
  // exception.
  std::error_code ec;
  const fs::path resolved =
      fs::canonical(world.sysfs_root() + "/sys/class/video4linux/" + node_name + "/device", ec);
  return ec ? "" : resolved.filename().string();
}

TEST(SimWorld, TwoCamerasBuildTheKernelsTree) {
  World world;
  // The default camera lands at bus 1 port 2, hence directory "1-2"; the second camera moves to
  // port 3 so the two do not share a USB path.
  const CameraId first = world.plug_default_camera("KVZ00000000000000B1");
  CameraConfig second_config = default_camera("KVZ00000000000000A2");
  second_config.port = 3;
  const CameraId second = world.plug(second_config);

  const std::string dir = world.usb_device_dir(first);
  EXPECT_EQ(fs::path(dir).filename(), "1-2");
  EXPECT_EQ(read_file(dir + "/idVendor"), "7c3e\n");
  EXPECT_EQ(read_file(dir + "/idProduct"), "4301\n");
  EXPECT_EQ(read_file(dir + "/serial"), "KVZ00000000000000B1\n");
  EXPECT_EQ(read_file(dir + "/product"), "Lumiquart R7X2\n");
  EXPECT_EQ(read_file(dir + "/busnum"), "1\n");
  EXPECT_EQ(read_file(world.usb_device_dir(second) + "/serial"), "KVZ00000000000000A2\n");
  // Each device gets its own devnum, which also names its usbfs node.
  EXPECT_NE(read_file(dir + "/devnum"), read_file(world.usb_device_dir(second) + "/devnum"));
  char node[32];
  // The devnum is padded to three digits, so a devnum of 5 gives /dev/bus/usb/001/005.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", std::stoi(read_file(dir + "/devnum")));
  EXPECT_EQ(world.usb_node(first), node);

  // Interfaces 0 to 7 are video class 0e, with subclass 01 (VideoControl) on even numbers and 02
  // (VideoStreaming) on odd ones, so each of the four functions takes one pair.
  for (unsigned i = 0; i < 8; ++i) {
    const std::string iface = dir + "/1-2:1." + std::to_string(i);
    char number[8];
    std::snprintf(number, sizeof number, "%02x\n", i);
    EXPECT_EQ(read_file(iface + "/bInterfaceNumber"), number) << i;
    EXPECT_EQ(read_file(iface + "/bInterfaceClass"), "0e\n");
    EXPECT_EQ(read_file(iface + "/bInterfaceSubClass"), i % 2 ? "02\n" : "01\n");
  }
  // Interface 8 is a vendor-specific class ff interface with one bulk OUT endpoint 0x09 and one IN
  // endpoint 0x89.
  const std::string service = dir + "/1-2:1.8";
  EXPECT_EQ(read_file(service + "/bInterfaceNumber"), "08\n");
  EXPECT_EQ(read_file(service + "/bInterfaceClass"), "ff\n");
  EXPECT_EQ(read_file(service + "/bInterfaceSubClass"), "4b\n");
  EXPECT_EQ(read_file(service + "/bInterfaceProtocol"), "56\n");
  EXPECT_EQ(read_file(service + "/ep_09/direction"), "out\n");
  EXPECT_EQ(read_file(service + "/ep_89/direction"), "in\n");

  // Capture and metadata nodes of a function both hang off its
  // VideoControl interface; 4 functions x 2 nodes x 2 cameras.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(world.sysfs_root() + "/sys/class/video4linux")) {
    ++entries;
    EXPECT_TRUE(entry.is_symlink());
  }
  EXPECT_EQ(entries, 16);
  // substr(5) strips "/dev/", leaving the node name, which is also the name of its class entry.
  for (std::uint8_t iface : {0, 2, 4, 6}) {
    const std::string capture = world.video_node(first, iface).substr(5);
    const std::string metadata = world.metadata_node(first, iface).substr(5);
    EXPECT_EQ(interface_of(world, capture), "1-2:1." + std::to_string(iface));
    EXPECT_EQ(interface_of(world, metadata), "1-2:1." + std::to_string(iface));
  }
  EXPECT_TRUE(world.leaks().empty());
}

// The walk an enumerator does: class entry -> interface -> USB device ->
// attributes -> node -> QUERYCAP.
TEST(SimWorld, SysfsWalkLeadsFromEveryNodeToItsCamera) {
  World world;
  world.plug_default_camera("KVZ00000000000000B1");
  CameraConfig second = default_camera("KVZ00000000000000A2");
  second.port = 3;
  world.plug(second);
  std::map<std::string, int> capture_nodes, metadata_nodes;
  for (const auto& entry : fs::directory_iterator(world.sysfs_root() + "/sys/class/video4linux")) {
    // canonical follows the class link to an interface directory, whose name contains ':', and
    // that directory's parent is the USB device.
    fs::path dir = fs::canonical(entry.path() / "device");
    ASSERT_NE(dir.filename().string().find(':'), std::string::npos);
    ASSERT_TRUE(fs::exists(dir / "bInterfaceNumber"));
    fs::path device = dir.parent_path();
    ASSERT_TRUE(fs::exists(device / "idVendor") && fs::exists(device / "idProduct"));
    std::string serial = read_file((device / "serial").string());
    // Drops the trailing newline that every attribute file ends with.
    serial.pop_back();
    const std::string node = "/dev/" + entry.path().filename().string();
    RawCapture raw;
    ASSERT_TRUE(raw.open(node));
    v4l2_capability cap{};
    ASSERT_EQ(xioctl(raw.fd, VIDIOC_QUERYCAP, &cap), 0);
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node alone rather than the
    // whole device, so capture and metadata nodes are counted apart.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (caps & V4L2_CAP_VIDEO_CAPTURE) ++capture_nodes[serial];
    if (caps & V4L2_CAP_META_CAPTURE) ++metadata_nodes[serial];
  }
  EXPECT_EQ(capture_nodes, (std::map<std::string, int>{{"KVZ00000000000000A2", 4}, {"KVZ00000000000000B1", 4}}));
  EXPECT_EQ(metadata_nodes, capture_nodes);
}

TEST(SimWorld, SysfsVariantsForEnumerationEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(CameraConfig&)> change;
    std::function<void(const World&, CameraId)> check;
  };
  // Each case edits a default config, plugs it into a fresh World and checks the result, so no
  // camera from one case is seen by the next.
  const Case cases[] = {
      {"upper-case and zero-padded ids",
       [](CameraConfig& s) {
         s.sysfs.id_vendor_text = "7C3E";
         s.sysfs.id_product_text = "04301";
       },
       [](const World& w, CameraId c) {
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/idVendor"), "7C3E\n");
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/idProduct"), "04301\n");
       }},
      {"bad serial", [](CameraConfig& s) { s.serial = "KVZ0123456789abcdef"; },
       [](const World& w, CameraId c) { EXPECT_EQ(read_file(w.usb_device_dir(c) + "/serial"), "KVZ0123456789abcdef\n"); }},
      {"missing and empty attributes",
       [](CameraConfig& s) {
         // Names are relative to the device directory, and "2/bInterfaceNumber" names an attribute
         // of interface 2; an empty attribute exists but holds nothing, unlike a missing one.
         s.sysfs.missing_attributes = {"busnum", "2/bInterfaceNumber"};
         s.sysfs.empty_attributes = {"product"};
       },
       [](const World& w, CameraId c) {
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/busnum"), "<missing>");
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/1-2:1.2/bInterfaceNumber"), "<missing>");
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/1-2:1.0/bInterfaceNumber"), "00\n");
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/product"), "");
       }},
      {"bus 1000",
       [](CameraConfig& s) { s.bus = 1000; },
       [](const World& w, CameraId c) {
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/busnum"), "1000\n");
         // The bus number leads the device directory name, so bus 1000 gives "1000-2".
         EXPECT_EQ(fs::path(w.usb_device_dir(c)).filename(), "1000-2");
       }},
      {"a video node on interface 9",
       [](CameraConfig& s) {
         // Copies function 2's settings onto interface 9, a number above the service interface 8.
         FunctionConfig extra = s.functions[2];
         extra.interface_number = 9;
         s.functions.push_back(extra);
       },
       [](const World& w, CameraId c) {
         EXPECT_EQ(interface_of(w, w.video_node(c, 9).substr(5)), "1-2:1.9");
         EXPECT_EQ(read_file(w.usb_device_dir(c) + "/1-2:1.9/bInterfaceNumber"), "09\n");
       }},
      {"incomplete functions",
       [](CameraConfig& s) { s.functions.resize(2); },
       [](const World& w, CameraId c) {
         // With only two functions kept, interface 2 of the second one remains while interface 4
         // of the third is never created.
         EXPECT_FALSE(fs::exists(w.usb_device_dir(c) + "/1-2:1.4"));
         EXPECT_TRUE(fs::exists(w.usb_device_dir(c) + "/1-2:1.2"));
       }},
      {"entries vanished mid-walk",
       [](CameraConfig& s) { s.sysfs.dangling_class_links = true; },
       [](const World& w, CameraId c) {
         // The class link remains while its target is gone: is_symlink looks at the link itself,
         // but exists follows it.
         const std::string link = w.sysfs_root() + "/sys/class/video4linux/" + w.video_node(c, 0).substr(5);
         EXPECT_TRUE(fs::is_symlink(link));
         EXPECT_FALSE(fs::exists(link));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    CameraConfig config = default_camera();
    c.change(config);
    const CameraId id = world.plug(config);
    c.check(world, id);
  }
}

TEST(SimWorld, NodeNumbersCanRunAgainstSerialOrder) {
  World world;
  CameraConfig late = default_camera("KVZFFFFFFFFFFFFFFFF");
  CameraConfig early = default_camera("KVZ0000000000000000");
  early.port = 3;
  // The highest serial gets nodes 0 to 7 and the lowest gets 10 to 17, so node numbers run against
  // serial order and follow the configs alone.
  for (std::size_t i = 0; i < 4; ++i) {
    late.functions[i].video_node = static_cast<int>(2 * i);
    late.functions[i].metadata_node = static_cast<int>(2 * i + 1);
    early.functions[i].video_node = static_cast<int>(10 + 2 * i);
    early.functions[i].metadata_node = static_cast<int>(11 + 2 * i);
  }
  const CameraId a = world.plug(late);
  const CameraId b = world.plug(early);
  EXPECT_EQ(world.video_node(a, 0), "/dev/video0");
  EXPECT_EQ(world.video_node(b, 0), "/dev/video10");
}

TEST(SimWorld, UnplugRemovesTheTreeAndFailsOpenDescriptors) {
  World world;
  const CameraId camera = world.plug_default_camera();
  const std::string dir = world.usb_device_dir(camera);
  const std::string node = world.video_node(camera, 0);
  RawCapture capture;
  ASSERT_TRUE(capture.open(node));
  ASSERT_EQ(capture.allocate(4), 4);
  ASSERT_EQ(capture.queue_all(), 0);
  ASSERT_EQ(capture.stream_on(), 0);

  // Unplugs while the capture is streaming with four queued buffers.
  world.unplug(camera);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(world.sysfs_root() + "/sys/class/video4linux"));
  v4l2_capability cap{};
  // The old descriptor stays open, but every call on it fails with ENODEV and poll reports POLLERR
  // and POLLHUP, while a new open fails with ENOENT because the node is gone.
  EXPECT_EQ(kvz::sys::os().ioctl(capture.fd, VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENODEV);
  v4l2_buffer buffer{};
  EXPECT_EQ(capture.dequeue(buffer), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(capture.poll(0), POLLERR | POLLHUP);
  EXPECT_EQ(kvz::sys::os().open(node.c_str(), O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Mappings stay readable after the device is gone, as with the kernel.
  volatile std::uint8_t first = capture.buffers[0].data[0];
  (void)first;
  // The leak report is read only after close, because the capture's descriptor stays open until
  // then.
  capture.close();
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();

  // Replugging the same id rebuilds the tree at the same directory, and the node opens again.
  world.plug(camera);
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(capture.open(world.video_node(camera, 0)));
}

TEST(SimWorld, LeakReportNamesLeakedDescriptorsAndMappings) {
  World world;
  const CameraId camera = world.plug_default_camera();
  const std::string node = world.video_node(camera, 0);
  const int fd = kvz::sys::os().open(node.c_str(), O_RDWR | O_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // Two buffers are requested so that index 1 is a valid buffer other than the first, and the
  // report has to name it.
  v4l2_requestbuffers request{.count = 2, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
  ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &request), 0);
  v4l2_buffer buffer{.index = 1, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  buffer.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &buffer), 0);
  void* data = kvz::sys::os().mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
  ASSERT_NE(data, MAP_FAILED);

  // One descriptor and one mapping are live; each entry is text naming the node, and a mapping
  // entry also names the buffer index.
  LeakReport report = world.leaks();
  ASSERT_EQ(report.descriptors.size(), 1u);
  EXPECT_NE(report.descriptors[0].find(node), std::string::npos);
  ASSERT_EQ(report.mappings.size(), 1u);
  EXPECT_NE(report.mappings[0].find("buffer 1 of " + node), std::string::npos);

  // Closing leaves the mapping alive (and reported) until it is unmapped.
  EXPECT_EQ(kvz::sys::os().close(fd), 0);
  report = world.leaks();
  EXPECT_TRUE(report.descriptors.empty());
  EXPECT_EQ(report.mappings.size(), 1u);
  EXPECT_EQ(kvz::sys::os().munmap(data, buffer.length), 0);
  EXPECT_TRUE(world.leaks().empty());
}

TEST(SimWorld, RestoresLibcAndTheRealSysfsAtTheEnd) {
  // The World swaps os() when built and restores it when destroyed, and while alive sysfs_path
  // moves /sys paths under sysfs_root and leaves /dev paths unchanged.
  kvz::sys::Os* before = &kvz::sys::os();
  {
    World world;
    EXPECT_NE(&kvz::sys::os(), before);
    EXPECT_EQ(kvz::sys::sysfs_path("/sys/class/video4linux"), world.sysfs_root() + "/sys/class/video4linux");
    EXPECT_EQ(kvz::sys::sysfs_path("/dev/video0"), "/dev/video0");
  }
  EXPECT_EQ(&kvz::sys::os(), before);
  EXPECT_EQ(kvz::sys::sysfs_path("/sys/class/video4linux"), "/sys/class/video4linux");
}

TEST(SimWorld, SimulatedDescriptorsAreRealAndHarmlessToLibc) {
  World world;
  const CameraId camera = world.plug_default_camera();
  const int fd = kvz::sys::os().open(world.video_node(camera, 0).c_str(), O_RDWR | O_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // fcntl is called directly rather than through os(), so success shows a real kernel descriptor.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);  // a real descriptor
  v4l2_capability cap{};
  EXPECT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, &cap), -1);  // a stray direct call does nothing
  EXPECT_EQ(kvz::sys::os().close(fd), 0);
}

TEST(SimWorld, InjectedEintrIsCountedPerCall) {
  World world;
  const CameraId camera = world.plug_default_camera();
  // Injections are kept per call kind: the next two ioctls and the next open fail with EINTR, and
  // later calls go through.
  world.inject_eintr(OsCall::ioctl, 2);
  world.inject_eintr(OsCall::open, 1);
  const std::string node = world.video_node(camera, 0);
  EXPECT_EQ(kvz::sys::os().open(node.c_str(), O_RDWR, 0), -1);
  EXPECT_EQ(errno, EINTR);
  const int fd = kvz::sys::os().open(node.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  v4l2_capability cap{};
  EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);  // retried through two EINTRs
  const CallCounters counters = world.counters();
  // Counters include interrupted calls, so open counts 2 and ioctl counts 3 for one xioctl that
  // retried twice.
  EXPECT_EQ(counters.of(OsCall::open), 2u);
  EXPECT_EQ(counters.eintr_of(OsCall::open), 1u);
  EXPECT_EQ(counters.of(OsCall::ioctl), 3u);
  EXPECT_EQ(counters.eintr_of(OsCall::ioctl), 2u);

  // poll, mmap and munmap fail once each, then work.
  v4l2_requestbuffers request{.count = 1, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
  ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &request), 0);
  v4l2_buffer buffer{.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  buffer.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &buffer), 0);
  for (OsCall call : {OsCall::poll, OsCall::mmap, OsCall::munmap}) world.inject_eintr(call, 1);
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(kvz::sys::os().poll(&entry, 1, 0), -1);
  EXPECT_EQ(kvz::sys::os().poll(&entry, 1, 0), 1);  // not streaming: POLLERR
  auto& os = kvz::sys::os();
  EXPECT_EQ(os.mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset), MAP_FAILED);
  void* data = os.mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
  ASSERT_NE(data, MAP_FAILED);
  EXPECT_EQ(os.munmap(data, buffer.length), -1);
  EXPECT_EQ(os.munmap(data, buffer.length), 0);
  // Each single injection was used up by exactly one failed call.
  for (OsCall call : {OsCall::poll, OsCall::mmap, OsCall::munmap}) EXPECT_EQ(world.counters().eintr_of(call), 1u);

  // An interrupted close has still closed the descriptor, as on Linux.
  world.inject_eintr(OsCall::close, 1);
  EXPECT_EQ(os.close(fd), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

TEST(SimWorld, PlugAndUnplugRaceWithReaders) {
  World world;
  const CameraId camera = world.plug_default_camera();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Three readers on interfaces 0, 4 and 6 keep opening, streaming three buffers and taking up to
  // three frames with a 50 ms wait, and skip the round whenever the node name is empty or any step
  // fails because the camera was unplugged underneath.
  for (std::uint8_t iface : {0, 4, 6}) {
    readers.emplace_back([&, iface] {
      while (!stop) {
        RawCapture capture;
        const std::string node = world.video_node(camera, iface);
        if (node.empty() || !capture.open(node)) continue;
        if (capture.allocate(3) < 0 || capture.queue_all() != 0 || capture.stream_on() != 0) continue;
        v4l2_buffer buffer{};
        for (int i = 0; i < 3 && capture.next(buffer, 50); ++i) capture.queue(buffer.index);
      }
    });
  }
  // Twenty cycles of 2 ms unplugged followed by 5 ms plugged.
  for (int i = 0; i < 20; ++i) {
    world.unplug(camera);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    world.plug(camera);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  // The check runs only after every reader has joined, so no reader still holds a descriptor or
  // mapping.
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

}  // namespace
}  // namespace kvz::sim
