// The simulated capture and metadata nodes driven with raw UAPI sequences,
// checked against the kernel's documented results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "sim/scene.h"
#include "sim/tests/raw_v4l2.h"
#include "sim/wire.h"
#include "sim/world.h"

namespace kvz::sim {
namespace {

using testing::RawCapture;
using testing::xioctl;

// Tests that open the simulated capture and metadata nodes of a World's cameras and drive them
// with raw V4L2 ioctls, mmap and poll through RawCapture and xioctl, comparing each answer with a
// fixed expected value. enumerate flattens the format, size and interval lists into Combination
// rows that whole vectors are compared against. Started and MetadataStream perform the open,
// format, allocate, queue and stream-on steps in the order the queue requires, and pixel and
// blocks decode what a dequeued buffer holds. Each test builds its own World, most with a virtual
// clock so that advance, poll time-outs and sleeps move simulated time instantly. CameraConfig
// knobs set before plug inject faults and other device behaviour.
constexpr std::uint32_t kY16 = fourcc('Y', '1', '6', ' ');
constexpr std::uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');

// The default camera with some knobs changed, plugged.
CameraId plug_default_with(World& world, const std::function<void(CameraConfig&)>& change) {
  // The caller's change edits this local config before plug receives it, so every knob a case
  // needs must be set inside the callback rather than after plugging.
  CameraConfig config = default_camera();
  change(config);
  return world.plug(config);
}

// One enumerated row: format, size, interval and the V4L2_FRMIVAL_TYPE_* of that interval, or type
// 0 with a zero interval for a size that listed none. The defaulted <=> also provides ==, so
// expected vectors compare field by field in declaration order.
struct Combination {
  std::uint32_t code, width, height, numerator, denominator, type;
  auto operator<=>(const Combination&) const = default;
};

// The enumeration loop every V4L2 program runs: formats, sizes, intervals.
std::vector<Combination> enumerate(int fd) {
  std::vector<Combination> out;
  // Each of the three loops ends at the first index whose ioctl returns nonzero, the way V4L2
  // lists signal their end, so the rows come out in the driver's own order.
  for (std::uint32_t f = 0;; ++f) {
    v4l2_fmtdesc desc{.index = f, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
    for (std::uint32_t s = 0;; ++s) {
      v4l2_frmsizeenum size{.index = s, .pixel_format = desc.pixelformat};
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
      // A discrete size gives one entry; a stepwise or continuous range is sampled only at its two
      // corners, so 640x400..1280x800 yields exactly two sizes.
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) sizes.push_back({size.discrete.width, size.discrete.height});
      else {
        sizes.push_back({size.stepwise.min_width, size.stepwise.min_height});
        sizes.push_back({size.stepwise.max_width, size.stepwise.max_height});
      }
      for (auto [w, h] : sizes) {
        // Records whether this size listed any interval at all.
        bool any = false;
        for (std::uint32_t i = 0;; ++i) {
          v4l2_frmivalenum ival{.index = i, .pixel_format = desc.pixelformat, .width = w, .height = h};
          if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
          any = true;
          if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            out.push_back({desc.pixelformat, w, h, ival.discrete.numerator, ival.discrete.denominator, ival.type});
          } else {
            // A stepwise or continuous interval range likewise contributes only its min and max
            // fractions, both tagged with the range's type.
            out.push_back({desc.pixelformat, w, h, ival.stepwise.min.numerator, ival.stepwise.min.denominator, ival.type});
            out.push_back({desc.pixelformat, w, h, ival.stepwise.max.numerator, ival.stepwise.max.denominator, ival.type});
          }
        }
        // A size with an empty interval list still appears as a zero row, so a missing interval
        // list shows up in the comparison instead of silently dropping the size.
        if (!any) out.push_back({desc.pixelformat, w, h, 0, 0, 0});
      }
    }
  }
  return out;
}

TEST(SimV4l2, QueryCapabilitiesTellsCaptureFromMetadata) {
  World world;
  const CameraId camera = world.plug_default_camera();
  // Each pair is a node and the capability bits it alone should report.
  for (auto [node, caps] : {std::pair{world.video_node(camera, 0), V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING},
                            std::pair{world.metadata_node(camera, 0), V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING}}) {
    RawCapture raw;
    ASSERT_TRUE(raw.open(node));
    v4l2_capability cap{};
    ASSERT_EQ(xioctl(raw.fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), "uvcvideo");
    // V4L2_CAP_DEVICE_CAPS set means device_caps is filled in and describes this node rather than
    // the whole device.
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
    // Masking to the three bits under test lets the node report other flags without failing the
    // check.
    EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING), caps);
  }
  RawCapture raw;
  ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
  int dummy = 0;
  // An ioctl the node does not implement answers ENOTTY rather than EINVAL.
  EXPECT_EQ(xioctl(raw.fd, VIDIOC_G_INPUT, &dummy), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(SimV4l2, DefaultCameraOffersItsModes) {
  World world;
  const CameraId camera = world.plug_default_camera();
  const auto modes = [&](std::uint8_t iface) {
    RawCapture raw;
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void, and this lambda returns the list.
    EXPECT_TRUE(raw.open(world.video_node(camera, iface)));
    return enumerate(raw.fd);
  };
  // Builds rows in enumeration order, per size 1/30 before 1/15, because vector equality is
  // order-sensitive.
  const auto discrete = [](std::uint32_t code) {
    std::vector<Combination> out;
    for (auto [w, h] : {std::pair{640u, 400u}, std::pair{1280u, 800u}}) {
      out.push_back({code, w, h, 1, 30, V4L2_FRMIVAL_TYPE_DISCRETE});
      out.push_back({code, w, h, 1, 15, V4L2_FRMIVAL_TYPE_DISCRETE});
    }
    return out;
  };
  // Interfaces 0, 2, 4 and 6 are the camera's four video functions; only the last two add a raw
  // mode after their MJPG rows.
  EXPECT_EQ(modes(0), discrete(kY16));
  EXPECT_EQ(modes(2), discrete(kMjpg));
  auto left = discrete(kMjpg);
  left.push_back({fourcc('G', 'R', 'E', 'Y'), 640, 400, 1, 30, V4L2_FRMIVAL_TYPE_DISCRETE});
  EXPECT_EQ(modes(4), left);
  auto right = discrete(kMjpg);
  right.push_back({fourcc('Y', 'U', 'Y', 'V'), 640, 400, 1, 30, V4L2_FRMIVAL_TYPE_DISCRETE});
  EXPECT_EQ(modes(6), right);

  // The metadata node lists only its data format, and no sizes.
  RawCapture meta;
  ASSERT_TRUE(meta.open(world.metadata_node(camera, 0)));
  // The metadata node is asked with the META_CAPTURE buffer type; the VIDEO_CAPTURE type is
  // refused on it below with EINVAL.
  v4l2_fmtdesc desc{.index = 0, .type = V4L2_BUF_TYPE_META_CAPTURE};
  ASSERT_EQ(xioctl(meta.fd, VIDIOC_ENUM_FMT, &desc), 0);
  EXPECT_EQ(desc.pixelformat, fourcc('U', 'V', 'C', 'H'));
  v4l2_format format{.type = V4L2_BUF_TYPE_META_CAPTURE};
  ASSERT_EQ(xioctl(meta.fd, VIDIOC_G_FMT, &format), 0);
  EXPECT_EQ(format.fmt.meta.dataformat, fourcc('U', 'V', 'C', 'H'));
  desc = {.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  EXPECT_EQ(xioctl(meta.fd, VIDIOC_ENUM_FMT, &desc), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SimV4l2, SizeAndIntervalListsOfEveryShape) {
  World world;
  CameraConfig config = default_camera();
  FormatConfig stepwise{.fourcc = kY16, .description = "stepwise"};
  stepwise.sizes = FrameSizes{.type = FrameSizes::Type::stepwise, .min_width = 640, .min_height = 400,
                              .max_width = 1280, .max_height = 800, .step_width = 640, .step_height = 400};
  // The interval range 1/30..1/15 is sampled at both ends for each of the two corner sizes, giving
  // four kY16 rows.
  stepwise.sizes.range_intervals = IntervalConfig{.type = IntervalConfig::Type::stepwise, .min = {1, 30}, .max = {1, 15}};
  FormatConfig continuous{.fourcc = fourcc('Z', '1', '6', ' '), .description = "continuous"};
  continuous.sizes = FrameSizes{.type = FrameSizes::Type::continuous, .min_width = 320, .min_height = 200,
                                .max_width = 640, .max_height = 400};
  continuous.sizes.range_intervals = IntervalConfig{.type = IntervalConfig::Type::continuous, .min = {1, 60}, .max = {1, 1}};
  // An empty interval list must surface as the single zero row from enumerate.
  FormatConfig empty = discrete_format(fourcc('D', '1', '6', ' '), "empty", 0, {{640, 400}}, {});
  // Degenerate fractions 1/0 and 0/1 and the unreduced 2/59 must come back exactly as configured,
  // not filtered or reduced.
  FormatConfig zero = discrete_format(fourcc('G', 'R', 'E', 'Y'), "zero terms", 0, {{640, 400}}, {{1, 0}, {0, 1}, {2, 59}});
  // The order of this list is the order the expected rows follow.
  config.functions[0].formats = {stepwise, continuous, empty, zero};
  const CameraId camera = world.plug(config);
  RawCapture raw;
  ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
  const std::vector<Combination> expected{
      {kY16, 640, 400, 1, 30, V4L2_FRMIVAL_TYPE_STEPWISE},
      {kY16, 640, 400, 1, 15, V4L2_FRMIVAL_TYPE_STEPWISE},
      {kY16, 1280, 800, 1, 30, V4L2_FRMIVAL_TYPE_STEPWISE},
      {kY16, 1280, 800, 1, 15, V4L2_FRMIVAL_TYPE_STEPWISE},
      {fourcc('Z', '1', '6', ' '), 320, 200, 1, 60, V4L2_FRMIVAL_TYPE_CONTINUOUS},
      {fourcc('Z', '1', '6', ' '), 320, 200, 1, 1, V4L2_FRMIVAL_TYPE_CONTINUOUS},
      {fourcc('Z', '1', '6', ' '), 640, 400, 1, 60, V4L2_FRMIVAL_TYPE_CONTINUOUS},
      {fourcc('Z', '1', '6', ' '), 640, 400, 1, 1, V4L2_FRMIVAL_TYPE_CONTINUOUS},
      {fourcc('D', '1', '6', ' '), 640, 400, 0, 0, 0},
      {fourcc('G', 'R', 'E', 'Y'), 640, 400, 1, 0, V4L2_FRMIVAL_TYPE_DISCRETE},
      {fourcc('G', 'R', 'E', 'Y'), 640, 400, 0, 1, V4L2_FRMIVAL_TYPE_DISCRETE},
      {fourcc('G', 'R', 'E', 'Y'), 640, 400, 2, 59, V4L2_FRMIVAL_TYPE_DISCRETE},
  };
  EXPECT_EQ(enumerate(raw.fd), expected);
  // Sizes inside a stepwise range but off its step still have intervals.
  v4l2_frmivalenum ival{.index = 0, .pixel_format = kY16, .width = 800, .height = 600};
  EXPECT_EQ(xioctl(raw.fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival), 0);
  // A width of 2000 lies beyond max_width 1280, so the query fails.
  ival = {.index = 0, .pixel_format = kY16, .width = 2000, .height = 800};
  EXPECT_EQ(xioctl(raw.fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival), -1);
}

TEST(SimV4l2, SetFormatAdjustsToTheNearestSupportedSize) {
  struct Case {
    // want_stride is two bytes per Y16 pixel plus the configured padding, and want_size is stride
    // times height: 640 wide with padding 64 gives 1280+64=1344 and 1344*400.
    std::uint32_t padding, code, width, height;
    std::uint32_t want_code, want_width, want_height, want_stride, want_size;
  } cases[] = {
      {0, kY16, 640, 400, kY16, 640, 400, 1280, 1280 * 400},
      {0, kY16, 1200, 760, kY16, 1280, 800, 2560, 2560 * 800},
      {0, kY16, 100, 100, kY16, 640, 400, 1280, 1280 * 400},
      {64, kY16, 640, 400, kY16, 640, 400, 1344, 1344 * 400},
      {0, fourcc('N', 'V', '1', '2'), 640, 400, kY16, 640, 400, 1280, 1280 * 400},  // unknown code: first format
  };
  // Each case plugs its own World because stride_padding is fixed when the camera is plugged.
  for (const Case& c : cases) {
    World world;
    const CameraId camera = plug_default_with(world, [&](CameraConfig& k) { k.functions[0].capture.stride_padding = c.padding; });
    RawCapture raw;
    ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
    // S_FMT returns 0 even when it changes the request; the adjusted values come back in
    // raw.format: 1200x760 snaps to 1280x800, 100x100 to the smallest 640x400.
    ASSERT_EQ(raw.set_format(c.code, c.width, c.height), 0);
    EXPECT_EQ(raw.format.fmt.pix.pixelformat, c.want_code);
    EXPECT_EQ(raw.format.fmt.pix.width, c.want_width);
    EXPECT_EQ(raw.format.fmt.pix.height, c.want_height);
    EXPECT_EQ(raw.format.fmt.pix.bytesperline, c.want_stride);
    EXPECT_EQ(raw.format.fmt.pix.sizeimage, c.want_size);
  }
  World world;
  const CameraId camera = world.plug_default_camera();
  RawCapture raw;
  ASSERT_TRUE(raw.open(world.video_node(camera, 2)));
  ASSERT_EQ(raw.set_format(kMjpg, 1280, 800), 0);
  // A compressed format reports no line stride, and its sizeimage must still exceed one byte per
  // pixel.
  EXPECT_EQ(raw.format.fmt.pix.bytesperline, 0u);  // compressed
  EXPECT_GT(raw.format.fmt.pix.sizeimage, 1280u * 800u);
  ASSERT_EQ(raw.allocate(2), 2);
  // Once buffers exist the format is locked, so a later S_FMT fails with EBUSY.
  EXPECT_EQ(raw.set_format(kMjpg, 640, 400), -1);  // buffers allocated
  EXPECT_EQ(errno, EBUSY);
}

TEST(SimV4l2, FrameIntervalAnswers) {
  using Answer = CaptureKnobs::ParmAnswer;
  struct Case {
    Answer answer;
    std::uint32_t numerator, denominator;  // requested
    std::uint32_t want_numerator, want_denominator;
  } cases[] = {
      {Answer::exact, 1, 30, 1, 30},
      {Answer::exact, 2, 30, 1, 15},    // reduced
      {Answer::exact, 1, 25, 1, 30},    // nearest supported
      {Answer::equal_ratio_other_terms, 1, 30, 2, 60},
      {Answer::different_ratio, 1, 30, 1, 15},
  };
  for (const Case& c : cases) {
    World world;
    const CameraId camera = plug_default_with(world, [&](CameraConfig& k) { k.functions[0].capture.parm_answer = c.answer; });
    RawCapture raw;
    ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
    // The format is set first so the interval request is judged against the 640x400 Y16 mode.
    ASSERT_EQ(raw.set_format(kY16, 640, 400), 0);
    v4l2_streamparm parm{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    parm.parm.capture.timeperframe = {c.numerator, c.denominator};
    ASSERT_EQ(xioctl(raw.fd, VIDIOC_S_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, c.want_numerator);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, c.want_denominator);
    // G_PARM must repeat exactly what S_PARM wrote back, so the answer is stored, not just
    // returned once.
    parm = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    ASSERT_EQ(xioctl(raw.fd, VIDIOC_G_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, c.want_numerator);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, c.want_denominator);
  }
}

TEST(SimV4l2, RequestBuffersGrantsWhatTheDeviceHas) {
  struct Case {
    std::uint32_t limit, asked, granted;
  } cases[] = {{32, 8, 8}, {2, 8, 2}, {10, 8, 8}, {10, 16, 10}, {32, 64, 32}};
  for (const Case& c : cases) {
    World world;
    const CameraId camera = plug_default_with(world, [&](CameraConfig& k) { k.functions[0].capture.max_buffers = c.limit; });
    RawCapture raw;
    ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
    EXPECT_EQ(raw.allocate(c.asked), static_cast<int>(c.granted));
  }
  World world;
  const CameraId camera = world.plug_default_camera();
  RawCapture owner, other;
  ASSERT_TRUE(owner.open(world.video_node(camera, 0)));
  ASSERT_TRUE(other.open(world.video_node(camera, 0)));
  ASSERT_EQ(owner.allocate(4), 4);
  // The queue belongs to the first file that allocated; another file's REQBUFS fails with EBUSY.
  EXPECT_EQ(other.allocate(4), -1);
  EXPECT_EQ(errno, EBUSY);
  // Mapped buffers cannot be freed; unmapped ones can, and the queue is
  // free for another file once its owner closes.
  v4l2_requestbuffers none{.count = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
  EXPECT_EQ(xioctl(owner.fd, VIDIOC_REQBUFS, &none), -1);
  EXPECT_EQ(errno, EBUSY);
  owner.close();
  // Closing the owner releases the queue, after which the other file is granted the full four.
  EXPECT_EQ(other.allocate(4), 4);
}

TEST(SimV4l2, MmapIsCheckedAgainstTheQueue) {
  World world;
  const CameraId camera = world.plug_default_camera();
  RawCapture raw;
  ASSERT_TRUE(raw.open(world.video_node(camera, 0)));
  ASSERT_EQ(raw.allocate(2), 2);
  v4l2_buffer buffer{.index = 1, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  buffer.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(xioctl(raw.fd, VIDIOC_QUERYBUF, &buffer), 0);
  // The MAPPED flag is set because allocate has already mapped every buffer it was granted.
  EXPECT_TRUE(buffer.flags & V4L2_BUF_FLAG_MAPPED);
  auto& os = kvz::sys::os();
  // Each refused mapping breaks one rule: private mapping, an offset one page past the buffer's,
  // and a length twice the buffer's.
  EXPECT_EQ(os.mmap(nullptr, buffer.length, PROT_READ, MAP_PRIVATE, raw.fd, buffer.m.offset), MAP_FAILED);
  EXPECT_EQ(os.mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, raw.fd, buffer.m.offset + 4096), MAP_FAILED);
  EXPECT_EQ(os.mmap(nullptr, buffer.length * 2, PROT_READ, MAP_SHARED, raw.fd, buffer.m.offset), MAP_FAILED);
  // Unmapping half of a buffer's mapping fails; only a whole mapping may be released.
  EXPECT_EQ(os.munmap(raw.buffers[1].data, raw.buffers[1].length / 2), -1);  // only whole mappings
  EXPECT_EQ(errno, EINVAL);
}

// A started depth stream on the default camera.
struct Started {
  RawCapture capture;
  // Format before allocation (S_FMT is EBUSY afterwards) and queueing before STREAMON is the order
  // the queue needs; count defaults to four buffers.
  Started(World& world, CameraId camera, std::uint8_t iface, std::uint32_t code, std::uint32_t w, std::uint32_t h,
          std::uint32_t count = 4) {
    EXPECT_TRUE(capture.open(world.video_node(camera, iface)));
    EXPECT_EQ(capture.set_format(code, w, h), 0);
    EXPECT_EQ(capture.allocate(count), static_cast<int>(count));
    EXPECT_EQ(capture.queue_all(), 0);
    EXPECT_EQ(capture.stream_on(), 0);
  }
};

std::uint16_t pixel(const RawCapture& c, const v4l2_buffer& b, std::uint32_t u, std::uint32_t v) {
  // Rows are bytesperline apart so stride padding is skipped, and each Y16 sample is two
  // little-endian bytes: (320, 200) at stride 1280 reads offset 200*1280+640=256640.
  return get_u16le(c.buffers[b.index].data + std::size_t{v} * c.format.fmt.pix.bytesperline + 2 * u);
}

TEST(SimV4l2, ClassicCaptureLoopDeliversTheScene) {
  World world{{.virtual_clock = true}};
  CameraConfig config = default_camera();
  // The whole depth scene sits at one distance, so every pixel sampled below must read 1234.
  config.depth_scene.distance_mm = 1234;
  const CameraId camera = world.plug(config);
  Started depth(world, camera, 0, kY16, 640, 400);
  RawCapture& c = depth.capture;

  // Before any exposure, poll with a zero time-out reports no event and a dequeue gives EAGAIN, as
  // the file is non-blocking.
  EXPECT_EQ(c.poll(0), 0);  // nothing done yet
  v4l2_buffer b{};
  EXPECT_EQ(c.dequeue(b), -1);
  EXPECT_EQ(errno, EAGAIN);
  std::set<std::uint32_t> seen;
  // Six frames through four buffers, each requeued at once, so the indices cycle and all four are
  // seen.
  for (std::uint32_t expected = 0; expected < 6; ++expected) {
    ASSERT_TRUE(c.next(b));
    EXPECT_EQ(b.sequence, expected);
    // One full 640x400 Y16 image: 1280 bytes per row times 400 rows, 512000 bytes.
    EXPECT_EQ(b.bytesused, 1280u * 400u);
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
    EXPECT_EQ(pixel(c, b, 0, 0), 1234);
    EXPECT_EQ(pixel(c, b, 320, 200), 1234);
    // The trailer sits over the last ten pixels and carries device time.
    const std::uint8_t* trailer = c.buffers[b.index].data + 1280u * 400u - kTrailerSize;
    EXPECT_EQ(std::memcmp(trailer, "KVZF", 4), 0);
    EXPECT_EQ(get_u32le(trailer + 16), fnv1a32(std::span(trailer, 16)));
    // Frame n carries 1,000,000 plus (n+1)/30 of 1,000,000 in integer steps: n=0 gives 1,033,333
    // and n=2 gives 1,100,000.
    EXPECT_EQ(get_u64le(trailer + 8), 1'000'000 + (std::uint64_t{expected} + 1) * 1'000'000 / 30 -
                                          (expected == 2 ? 0 : 0));
    seen.insert(b.index);
    ASSERT_EQ(c.queue(b.index), 0);
  }
  EXPECT_EQ(seen.size(), 4u);  // buffers cycle

  // STREAMOFF gives every buffer back; DQBUF then fails and poll says error.
  ASSERT_EQ(c.stream_off(), 0);
  EXPECT_EQ(c.dequeue(b), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(c.poll(0), POLLERR);
  v4l2_buffer query{.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
  query.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(xioctl(c.fd, VIDIOC_QUERYBUF, &query), 0);
  EXPECT_FALSE(query.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE));
  // Restart: sequence counts from 0 again.
  ASSERT_EQ(c.queue_all(), 0);
  ASSERT_EQ(c.stream_on(), 0);
  ASSERT_TRUE(c.next(b));
  EXPECT_EQ(b.sequence, 0u);
  // The file is closed before the leak check so its buffers and mappings count as released.
  c.close();
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

// Pictures rendered ahead (prepare_pictures), on first use, and ahead while
// a stream already takes frames are the same bytes: depth, the pseudo-colour
// JPEG and both infrared JPEGs.
TEST(SimV4l2, PreparedPicturesGiveTheSameFrames) {
  struct Stream {
    std::uint8_t iface;
    std::uint32_t code, width, height;
  };
  const Stream streams[] = {{0, kY16, 640, 400}, {2, kMjpg, 1280, 800}, {4, kMjpg, 640, 400}, {6, kMjpg, 640, 400}};
  enum class Prepared { never, before, meanwhile };
  // One list of frames per preparation mode, indexed by the Prepared value: never is 0, before 1,
  // meanwhile 2.
  std::vector<std::vector<std::uint8_t>> frames[3];
  for (const Prepared prepared : {Prepared::never, Prepared::before, Prepared::meanwhile}) {
    World world{{.virtual_clock = true}};
    const CameraId camera = world.plug_default_camera();
    if (prepared == Prepared::before) world.prepare_pictures(camera);
    // Declared after world, the jthread is destroyed and joined first, so prepare_pictures never
    // outlives the World it uses.
    std::jthread preparing;
    if (prepared == Prepared::meanwhile) preparing = std::jthread([&world, camera] { world.prepare_pictures(camera); });
    for (const Stream& stream : streams) {
      // Each stream is started and torn down in turn; only its first frame is kept.
      Started started(world, camera, stream.iface, stream.code, stream.width, stream.height);
      v4l2_buffer b{};
      ASSERT_TRUE(started.capture.next(b));
      const std::uint8_t* data = started.capture.buffers[b.index].data;
      frames[static_cast<int>(prepared)].emplace_back(data, data + b.bytesused);
    }
  }
  for (const auto& run : frames) {
    ASSERT_EQ(run.size(), std::size(streams));
    // Every run must equal the never-prepared run stream by stream; run 0 is compared with itself.
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_TRUE(run[i] == frames[0][i]) << "stream " << i;
  }
}

TEST(SimV4l2, SequenceCountsFramesDroppedForLackOfBuffers) {
  World world{{.virtual_clock = true}};
  const CameraId camera = world.plug_default_camera();
  // Only two buffers, so most of the ten exposures advanced below have nowhere to go.
  Started depth(world, camera, 0, kY16, 640, 400, 2);
  RawCapture& c = depth.capture;
  // Ten frame intervals pass on the virtual clock: buffers take sequences 0 and 1, and the other
  // eight exposures are dropped but still numbered.
  world.advance(10 * 1'000'000'000LL / 30);  // ten exposures, two buffers
  v4l2_buffer b{};
  ASSERT_EQ(c.dequeue(b), 0);
  EXPECT_EQ(b.sequence, 0u);
  ASSERT_EQ(c.dequeue(b), 0);
  EXPECT_EQ(b.sequence, 1u);
  EXPECT_EQ(c.dequeue(b), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Giving back one buffer lets the next exposure land, and its sequence is at least 10 because
  // the dropped ones were counted.
  ASSERT_EQ(c.queue(0), 0);
  ASSERT_TRUE(c.next(b));
  EXPECT_GE(b.sequence, 10u);
}

TEST(SimV4l2, StreamsOfOneCameraShareExposureTimes) {
  World world{{.virtual_clock = true}};
  const CameraId camera = world.plug_default_camera();
  Started depth(world, camera, 0, kY16, 640, 400);
  Started left(world, camera, 4, kMjpg, 640, 400);
  v4l2_buffer a{}, b{};
  ASSERT_TRUE(depth.capture.next(a));
  ASSERT_TRUE(left.capture.next(b));
  // Depth and infrared frames of the same exposure carry the same timestamp to the microsecond.
  EXPECT_EQ(a.timestamp.tv_sec, b.timestamp.tv_sec);
  EXPECT_EQ(a.timestamp.tv_usec, b.timestamp.tv_usec);
  // Both carry the same trailer time.
  const std::uint8_t* jpeg = left.capture.buffers[b.index].data;
  // Bytes 2 and 3 are the APP15 marker that follows the JPEG start marker.
  ASSERT_EQ(jpeg[2], 0xff);
  ASSERT_EQ(jpeg[3], 0xef);
  const std::uint8_t* depth_trailer = depth.capture.buffers[a.index].data + a.bytesused - kTrailerSize;
  // The APP15 payload starts after marker and length at byte 6 and holds the depth frame's trailer
  // byte for byte.
  EXPECT_EQ(std::memcmp(jpeg + 6, depth_trailer, kTrailerSize), 0);
}

TEST(SimV4l2, JpegPayloadsAreCompleteImages) {
  World world{{.virtual_clock = true}};
  const CameraId camera = world.plug_default_camera();
  Started colour(world, camera, 2, kMjpg, 1280, 800);
  v4l2_buffer b{};
  ASSERT_TRUE(colour.capture.next(b));
  const std::uint8_t* data = colour.capture.buffers[b.index].data;
  ASSERT_GT(b.bytesused, 100u);
  // A complete JPEG begins with the FF D8 start marker and ends with the FF D9 end marker.
  EXPECT_EQ(data[0], 0xff);
  EXPECT_EQ(data[1], 0xd8);
  EXPECT_EQ(data[b.bytesused - 2], 0xff);
  EXPECT_EQ(data[b.bytesused - 1], 0xd9);
  // The big-endian segment length counts its own two bytes, so 22 means a 20-byte payload.
  EXPECT_EQ(data[4] * 256 + data[5], 22);  // APP15 length
}

TEST(SimV4l2, FrameFaultKnobs) {
  struct Case {
    FrameFault fault;
    std::uint8_t iface;
    std::uint32_t code;
  } cases[] = {{FrameFault::error_flag, 0, kY16},     {FrameFault::bytesused_beyond, 0, kY16},
               {FrameFault::short_depth, 0, kY16},    {FrameFault::jpeg_without_eoi, 4, kMjpg},
               {FrameFault::single_zero_byte, 4, kMjpg}};
  for (const Case& c : cases) {
    World world{{.virtual_clock = true}};
    CameraConfig config = default_camera();
    // Only sequence 1 is faulty, so the first frame dequeued is clean and the second carries the
    // fault; no buffer is requeued in between, so the four-buffer queue suffices.
    find_function(config, c.iface)->capture.frame_fault = [fault = c.fault](std::uint32_t sequence) {
      return sequence == 1 ? fault : FrameFault::none;
    };
    const CameraId camera = world.plug(config);
    Started s(world, camera, c.iface, c.code, 640, 400);
    v4l2_buffer good{}, bad{};
    ASSERT_TRUE(s.capture.next(good));
    ASSERT_TRUE(s.capture.next(bad));
    const std::uint8_t* data = s.capture.buffers[bad.index].data;
    switch (c.fault) {
      case FrameFault::error_flag: EXPECT_TRUE(bad.flags & V4L2_BUF_FLAG_ERROR); break;
      case FrameFault::bytesused_beyond: EXPECT_GT(bad.bytesused, bad.length); break;
      // A short depth frame is one row short: 1280*399 bytes.
      case FrameFault::short_depth: EXPECT_EQ(bad.bytesused, 1280u * 399u); break;
      case FrameFault::jpeg_without_eoi:
        // The faulty JPEG lacks only its two end-marker bytes.
        EXPECT_EQ(bad.bytesused + 2, good.bytesused);
        EXPECT_FALSE(data[bad.bytesused - 2] == 0xff && data[bad.bytesused - 1] == 0xd9);
        break;
      case FrameFault::single_zero_byte:
        EXPECT_EQ(bad.bytesused, 1u);
        EXPECT_EQ(data[0], 0);
        break;
      // Present only to keep the switch over FrameFault exhaustive.
      case FrameFault::none: break;
    }
    EXPECT_FALSE(good.flags & V4L2_BUF_FLAG_ERROR);
  }
}

TEST(SimV4l2, TrailerPlacementAndFaults) {
  struct Case {
    TrailerPlacement placement;
    std::uint32_t padding;
    // The offsets put a 20-byte trailer at the end of the pixel data (1280-20), in the row padding
    // or past the image (1280), or one byte earlier (1280-21), off the two-byte pixel alignment.
    long offset;  // from the start of the last row; -1: no trailer
    std::uint32_t bytesused_extra;
  } cases[] = {
      {TrailerPlacement::last_pixels, 0, 1280 - 20, 0},
      {TrailerPlacement::last_pixels, 64, 1280 - 20, 0},
      {TrailerPlacement::row_padding, 64, 1280, 0},
      {TrailerPlacement::appended, 0, 1280, 20},
      {TrailerPlacement::odd_offset, 0, 1280 - 21, 0},
      {TrailerPlacement::absent, 0, -1, 0},
  };
  for (const Case& c : cases) {
    World world{{.virtual_clock = true}};
    CameraConfig config = default_camera();
    config.functions[0].capture.trailer_placement = c.placement;
    config.functions[0].capture.stride_padding = c.padding;
    const CameraId camera = world.plug(config);
    Started s(world, camera, 0, kY16, 640, 400);
    v4l2_buffer b{};
    ASSERT_TRUE(s.capture.next(b));
    // Y16 rows are 1280 bytes plus any configured padding, so the last row starts at 399 strides.
    const std::uint32_t stride = 1280 + c.padding;
    // Only the appended placement enlarges the payload, by the trailer's 20 bytes.
    EXPECT_EQ(b.bytesused, stride * 400 + c.bytesused_extra);
    const std::uint8_t* last_row = s.capture.buffers[b.index].data + std::size_t{stride} * 399;
    if (c.offset >= 0) {
      EXPECT_EQ(std::memcmp(last_row + c.offset, "KVZF", 4), 0);
    } else {
      // With no trailer the last pixel keeps its scene value, 1000 here.
      EXPECT_EQ(pixel(s.capture, b, 639, 399), 1000);
    }
  }
  World world{{.virtual_clock = true}};
  CameraConfig config = default_camera();
  config.functions[0].capture.trailer_fault = TrailerFault::zero_timestamp;
  const CameraId camera = world.plug(config);
  Started s(world, camera, 0, kY16, 640, 400);
  v4l2_buffer b{};
  ASSERT_TRUE(s.capture.next(b));
  // With the default placement the 20-byte trailer ends the payload, so 12 bytes from the end is
  // its 64-bit time at trailer offset 8, zeroed by this fault.
  EXPECT_EQ(get_u64le(s.capture.buffers[b.index].data + b.bytesused - 12), 0u);
}

// Metadata of the function, started the way a UVC client does it.
struct MetadataStream {
  RawCapture meta;
  MetadataStream(World& world, CameraId camera, std::uint8_t iface, int count = 4) {
    // The buffer type is set before open so the helper issues META_CAPTURE requests; no format is
    // set, as the metadata node has a fixed data format.
    meta.type = V4L2_BUF_TYPE_META_CAPTURE;
    EXPECT_TRUE(meta.open(world.metadata_node(camera, iface)));
    EXPECT_EQ(meta.allocate(static_cast<std::uint32_t>(count)), count);
    EXPECT_EQ(meta.queue_all(), 0);
    EXPECT_EQ(meta.stream_on(), 0);
  }
};

// One decoded metadata block: the payload header's length and flags bytes, and its 32-bit
// presentation time or 0 when the header is too short to hold one.
struct Block {
  std::uint8_t length, info;
  std::uint32_t pts;
};

std::vector<Block> blocks(const RawCapture& meta, const v4l2_buffer& b) {
  std::vector<Block> out;
  const std::uint8_t* data = meta.buffers[b.index].data;
  // Each block is a 10-byte prefix followed by a header whose first byte is its own length, so the
  // next block starts 10+length further: length 12 moves 22 bytes. At least 12 bytes must remain
  // to read length and flags.
  for (std::size_t at = 0; at + 12 <= b.bytesused;) {
    const std::uint8_t length = data[at + 10];
    // A header needs 6 bytes (length, flags, 4-byte PTS) before a PTS can be read.
    out.push_back({length, data[at + 11], length >= 6 ? get_u32le(data + at + 12) : 0});
    at += 10 + length;
  }
  return out;
}

TEST(SimV4l2, MetadataFollowsTheVideoSequenceAndSharesPts) {
  World world{{.virtual_clock = true}};
  CameraConfig config = default_camera();
  // Starting just below 2^32 makes the PTS wrap within the first frames.
  config.pts_start = 0xfffff000u;  // wraps within the first frames
  // No skew between the functions, so depth and left must carry equal PTS values.
  find_function(config, 4)->metadata.pts_skew_ticks = 0;
  const CameraId camera = world.plug(config);
  // Metadata streams are started before the video streams, so their buffers are already queued
  // when the first video frames arrive.
  MetadataStream depth_meta(world, camera, 0);
  MetadataStream left_meta(world, camera, 4);
  Started depth(world, camera, 0, kY16, 640, 400);
  Started left(world, camera, 4, kMjpg, 640, 400);
  std::uint32_t previous_pts = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    v4l2_buffer video{}, meta{}, left_video{}, left_m{};
    ASSERT_TRUE(depth.capture.next(video));
    ASSERT_TRUE(depth_meta.meta.next(meta, 0));
    ASSERT_TRUE(left.capture.next(left_video));
    ASSERT_TRUE(left_meta.meta.next(left_m, 0));
    EXPECT_EQ(meta.sequence, video.sequence);
    EXPECT_EQ(left_m.sequence, left_video.sequence);
    const auto a = blocks(depth_meta.meta, meta), b = blocks(left_meta.meta, left_m);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].length, 12);
    // Bits 2 and 3 of the UVC header flags mark PTS and SCR as present, which the 12-byte header
    // length leaves room for.
    EXPECT_EQ(a[0].info & 0x0c, 0x0c);
    EXPECT_EQ(a[0].pts, b[0].pts);
    if (i > 0) {
      // The difference is taken in 32 bits so the wrap still gives 48,000,000/30 = 1,600,000 ticks
      // per frame.
      EXPECT_EQ(static_cast<std::uint32_t>(a[0].pts - previous_pts), 48'000'000u / 30);
    }
    previous_pts = a[0].pts;
    // All four buffers go back every round so no stream runs short and drops frames.
    depth.capture.queue(video.index);
    depth_meta.meta.queue(meta.index);
    left.capture.queue(left_video.index);
    left_meta.meta.queue(left_m.index);
  }
}

// Metadata comes only with the video's frames, as uvcvideo decodes it from
// their payloads: none for an exposure the video lost for want of a buffer,
// none ahead of the video. A video reader that took nothing yet leaves the
// metadata node the exposures its two buffers hold; then each buffer it
// gives back brings one more (lossless: the next held exposure; otherwise a
// later one).
TEST(SimV4l2, MetadataComesOnlyWithTheVideosFrames) {
  constexpr std::int64_t kFrame = 1'000'000'000LL / 30;
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "losing frames");
    World world{{.virtual_clock = true}};
    CameraConfig config = default_camera();
    config.lossless = lossless;
    const CameraId camera = world.plug(config);
    // Eight metadata buffers against two video buffers, so the video side alone limits what
    // metadata appears.
    MetadataStream meta(world, camera, 0, 8);
    Started depth(world, camera, 0, kY16, 640, 400, 2);
    std::vector<std::uint32_t> metadata, video;
    const auto drain_metadata = [&] {
      v4l2_buffer m{};
      while (meta.meta.dequeue(m) == 0) {
        metadata.push_back(m.sequence);
        meta.meta.queue(m.index);
      }
    };
    // Forty exposures are due but only two video buffers exist, so metadata holds just sequences 0
    // and 1.
    world.advance(40 * kFrame);  // forty exposures due, two video buffers
    drain_metadata();
    EXPECT_EQ(metadata, (std::vector<std::uint32_t>{0, 1}));
    for (int round = 0; round < 3; ++round) {
      v4l2_buffer b{};
      ASSERT_EQ(depth.capture.dequeue(b), 0);
      video.push_back(b.sequence);
      ASSERT_EQ(depth.capture.queue(b.index), 0);
      // Losing frames, the video places its next exposure when it is due:
      // until then the metadata node has nothing.
      if (!lossless) {
        EXPECT_EQ(meta.meta.poll(0), 0);
        world.advance(kFrame);
      }
      // Each video buffer returned brings exactly one more metadata buffer, waited for with a zero
      // time-out.
      ASSERT_TRUE(meta.meta.next(b, 0));
      metadata.push_back(b.sequence);
      meta.meta.queue(b.index);
    }
    v4l2_buffer b{};
    while (depth.capture.dequeue(b) == 0) video.push_back(b.sequence);
    drain_metadata();
    // Metadata sequences match the video's exactly; lossless gives 0 to 4 (two held plus three
    // rounds), otherwise later exposures past the forty already elapsed.
    EXPECT_EQ(metadata, video);
    if (lossless) EXPECT_EQ(video, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    else EXPECT_GT(video.back(), 40u);
  }
}

// Lossless, the streams of a camera keep step: a stream whose reader holds
// every buffer holds the others back at its exposure, so none runs away
// from it, and each buffer it gives back lets all of them on by one.
TEST(SimV4l2, LosslessStreamsOfACameraKeepStep) {
  World world{{.virtual_clock = true}};
  CameraConfig config = default_camera();
  config.lossless = true;
  const CameraId camera = world.plug(config);
  // Depth holds only two buffers while left has eight, so depth's reader alone limits both
  // streams.
  Started depth(world, camera, 0, kY16, 640, 400, 2);
  Started left(world, camera, 4, kMjpg, 640, 400, 8);
  world.advance(40 * 1'000'000'000LL / 30);
  const auto taken = [](RawCapture& capture) {
    std::vector<std::uint32_t> sequences;
    v4l2_buffer b{};
    while (capture.dequeue(b) == 0) {
      sequences.push_back(b.sequence);
      capture.queue(b.index);
    }
    return sequences;
  };
  // Left gets only 0 and 1 despite eight buffers and forty elapsed exposures, because depth is
  // stuck holding those two.
  EXPECT_EQ(taken(left.capture), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(left.capture.poll(0), 0);
  for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
    v4l2_buffer b{};
    ASSERT_EQ(depth.capture.dequeue(b), 0);
    EXPECT_EQ(b.sequence, sequence);
    ASSERT_EQ(depth.capture.queue(b.index), 0);
    // Each depth buffer returned lets left advance by exactly one, to sequence+2.
    EXPECT_EQ(taken(left.capture), std::vector<std::uint32_t>{sequence + 2});
  }
}

TEST(SimV4l2, MetadataKnobs) {
  World world{{.virtual_clock = true}};
  CameraConfig config = default_camera();
  MetadataKnobs& knobs = config.functions[0].metadata;
  // Sequence 1 loses its metadata, 3 repeats 2's PTS, and 4 carries the error flag; six exposures
  // with eight buffers leave sequences 0, 2, 3, 4, 5.
  knobs.missing = [](std::uint32_t s) { return s == 1; };
  knobs.repeat_pts = [](std::uint32_t s) { return s == 3; };
  knobs.error_flag = [](std::uint32_t s) { return s == 4; };
  // One extra header without a PTS comes first, so each buffer holds a 2-byte header and then the
  // 11-byte one.
  knobs.leading_blocks_without_pts = 1;
  knobs.header_length = 11;
  knobs.overstated_length = 0;
  find_function(config, 4)->metadata.pts_skew_ticks = 100;
  const CameraId camera = world.plug(config);
  MetadataStream meta(world, camera, 0, 8);
  Started depth(world, camera, 0, kY16, 640, 400, 8);
  world.advance(6 * 1'000'000'000LL / 30);
  std::vector<std::pair<std::uint32_t, std::vector<Block>>> got;
  v4l2_buffer b{};
  std::vector<std::uint32_t> flags;
  while (meta.meta.dequeue(b) == 0) {
    got.push_back({b.sequence, blocks(meta.meta, b)});
    flags.push_back(b.flags);
  }
  ASSERT_EQ(got.size(), 5u);  // sequences 0, 2, 3, 4, 5
  EXPECT_EQ(got[0].first, 0u);
  EXPECT_EQ(got[1].first, 2u);
  ASSERT_EQ(got[0].second.size(), 2u);
  EXPECT_EQ(got[0].second[0].length, 2);
  EXPECT_EQ(got[0].second[1].length, 11);
  // got[1] is sequence 2 and got[2] sequence 3; the second block carries the PTS.
  EXPECT_EQ(got[2].second[1].pts, got[1].second[1].pts);  // sequence 3 repeats 2
  // flags[3] belongs to sequence 4, the fourth buffer delivered.
  EXPECT_TRUE(flags[3] & V4L2_BUF_FLAG_ERROR);
  // Interface 4's clock is skewed by 100 ticks from interface 0's at the same moment.
  EXPECT_EQ(world.pts_at(camera, 4, 0) - world.pts_at(camera, 0, 0), 100u);
}

TEST(SimV4l2, MetadataFormatAndBufferKnobs) {
  World other{{.virtual_clock = true}};
  CameraConfig odd = default_camera();
  odd.functions[0].metadata.data_format = fourcc('U', 'V', 'C', 'X');
  odd.functions[0].metadata.max_buffers = 1;
  const CameraId oc = other.plug(odd);
  RawCapture m;
  m.type = V4L2_BUF_TYPE_META_CAPTURE;
  ASSERT_TRUE(m.open(other.metadata_node(oc, 0)));
  v4l2_format format{.type = V4L2_BUF_TYPE_META_CAPTURE};
  ASSERT_EQ(xioctl(m.fd, VIDIOC_G_FMT, &format), 0);
  EXPECT_EQ(format.fmt.meta.dataformat, fourcc('U', 'V', 'C', 'X'));
  // max_buffers 1 caps the grant whatever is asked.
  EXPECT_EQ(m.allocate(8), 1);
}

TEST(SimV4l2, LateMetadataIsFoundOnlyWithinTheWait) {
  // Metadata 5 ms late is found within a 10 ms wait; 20 ms late is not.
  for (auto [late_ms, found] : {std::pair{5, true}, std::pair{20, false}}) {
    World world{{.virtual_clock = true}};
    CameraConfig config = default_camera();
    config.functions[0].metadata.late_ns = late_ms * 1'000'000LL;
    const CameraId camera = world.plug(config);
    MetadataStream meta(world, camera, 0);
    Started depth(world, camera, 0, kY16, 640, 400);
    v4l2_buffer video{}, m{};
    ASSERT_TRUE(depth.capture.next(video));
    // Right after the video frame the late metadata is not yet there.
    EXPECT_EQ(meta.meta.dequeue(m), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(meta.meta.next(m, 10), found) << late_ms;
    if (found) {
      EXPECT_EQ(m.sequence, video.sequence);
    }
  }
}

TEST(SimV4l2, VirtualClockRunsTheStallScheduleInstantly) {
  World world{{.virtual_clock = true}};
  const CameraId camera = world.plug_default_camera();
  Started depth(world, camera, 0, kY16, 640, 400);
  v4l2_buffer b{};
  ASSERT_TRUE(depth.capture.next(b));
  depth.capture.queue(b.index);
  // A stalled function delivers nothing until released.
  world.set_stalled(camera, 0, true);
  const std::int64_t start = world.now_ns();
  const auto real_start = std::chrono::steady_clock::now();
  // 62 s of polling with 100 ms time-outs: nothing arrives.
  for (int i = 0; i < 620; ++i) ASSERT_EQ(depth.capture.poll(100), 0);
  EXPECT_GE(world.now_ns() - start, 62'000'000'000LL);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  world.set_stalled(camera, 0, false);
  EXPECT_TRUE(depth.capture.next(b, 100));
  // sleep advances virtual time too.
  const std::int64_t before = world.now_ns();
  // Sleeping through kvz::sys::os() advances the virtual clock by exactly the requested amount.
  kvz::sys::os().sleep_ns(30'000'000'000LL);
  EXPECT_EQ(world.now_ns() - before, 30'000'000'000LL);
}

TEST(SimV4l2, RealClockPacesFramesByTheInterval) {
  World world;
  const CameraId camera = world.plug_default_camera();
  Started depth(world, camera, 0, kY16, 640, 400);
  v4l2_buffer b{};
  ASSERT_TRUE(depth.capture.next(b, 1000));
  depth.capture.queue(b.index);
  const std::int64_t first = std::int64_t{b.timestamp.tv_sec} * 1'000'000 + b.timestamp.tv_usec;
  ASSERT_TRUE(depth.capture.next(b, 1000));
  const std::int64_t second = std::int64_t{b.timestamp.tv_sec} * 1'000'000 + b.timestamp.tv_usec;
  // On the real clock consecutive frames are 1/30 s apart: 33,333 microseconds, within 2.
  EXPECT_NEAR(second - first, 33'333, 2);
  // The timestamp in microseconds, scaled to nanoseconds, is not ahead of the World's clock.
  EXPECT_LE(second * 1000, world.now_ns());
}

TEST(SimV4l2, BlockingDequeueWaitsForTheNextFrame) {
  World world{{.virtual_clock = true}};
  const CameraId camera = world.plug_default_camera();
  RawCapture c;
  // Opened with false, unlike the other tests, and DQBUF with no frame ready returns the first
  // frame instead of failing with EAGAIN.
  ASSERT_TRUE(c.open(world.video_node(camera, 0), false));
  ASSERT_EQ(c.allocate(2), 2);
  ASSERT_EQ(c.queue_all(), 0);
  ASSERT_EQ(c.stream_on(), 0);
  v4l2_buffer b{};
  ASSERT_EQ(c.dequeue(b), 0);
  EXPECT_EQ(b.sequence, 0u);
}

TEST(SimV4l2DeathTest, StrictMemoryCrashesReadsOfQueuedOrUnmappedBuffers) {
  // The threadsafe style re-executes the test binary for each death statement, which tolerates the
  // simulator's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](bool after_unmap) {
    World world{{.virtual_clock = true, .strict_memory = true}};
    const CameraId camera = world.plug_default_camera();
    Started depth(world, camera, 0, kY16, 640, 400);
    v4l2_buffer b{};
    if (!depth.capture.next(b)) return;
    // Reading a dequeued buffer is allowed and must not crash.
    volatile std::uint8_t sink = depth.capture.buffers[b.index].data[0];  // fine: dequeued
    std::uint8_t* data = depth.capture.buffers[b.index].data;
    if (after_unmap) {
      kvz::sys::os().munmap(data, depth.capture.buffers[b.index].length);
      // Removed from buffers so the helper does not release the mapping again at teardown.
      depth.capture.buffers.erase(depth.capture.buffers.begin() + b.index);
    } else {
      depth.capture.queue(b.index);
    }
    // Reading a queued or unmapped buffer under strict_memory must crash; the empty pattern
    // accepts any output.
    sink = data[0];
    (void)sink;
  };
  EXPECT_DEATH(run(false), "");
  EXPECT_DEATH(run(true), "");
}

// An infrared picture source replaces the rendered board: each raw frame
// carries exactly the pixels the source answered for that buffer's
// exposure time, asked for the eye and size of the stream.
TEST(SimV4l2, AnInfraredSourceFillsEachFrameForItsExposure) {
  World world;
  std::mutex mutex;
  std::vector<std::tuple<bool, std::uint32_t, std::uint32_t>> asked;
  const CameraId camera = plug_default_with(world, [&](CameraConfig& config) {
    // The source fills every pixel with the low byte of the exposure time in milliseconds, letting
    // each frame be matched to the exposure it was asked for.
    config.infrared_source = [&](bool right, std::uint32_t w, std::uint32_t h, std::int64_t exposure_ns) {
      // The mutex guards asked against the read at the end, as the source may be called from a
      // thread other than the test's.
      std::lock_guard lock(mutex);
      asked.emplace_back(right, w, h);
      const auto ms = static_cast<std::uint64_t>(exposure_ns / 1'000'000);
      return InfraredPicture{std::vector<std::uint8_t>(std::size_t{w} * h, static_cast<std::uint8_t>(ms)), ms};
    };
  });
  RawCapture raw;
  ASSERT_TRUE(raw.open(world.video_node(camera, 4)));
  // GREY at 640x400 on interface 4 is a raw mode, so the buffer holds the source's pixels
  // directly.
  ASSERT_EQ(raw.set_format(fourcc('G', 'R', 'E', 'Y'), 640, 400), 0);
  ASSERT_GT(raw.allocate(4), 0);
  ASSERT_EQ(raw.queue_all(), 0);
  ASSERT_EQ(raw.stream_on(), 0);
  for (int frame = 0; frame < 3; ++frame) {
    v4l2_buffer buffer{};
    ASSERT_TRUE(raw.next(buffer));
    // The buffer timestamp in milliseconds must match the exposure the source was asked for, so
    // both corner pixels carry its low byte.
    const std::uint64_t ms = static_cast<std::uint64_t>(buffer.timestamp.tv_sec) * 1000 + buffer.timestamp.tv_usec / 1000;
    const std::uint8_t* pixels = raw.buffers[buffer.index].data;
    EXPECT_EQ(pixels[0], static_cast<std::uint8_t>(ms)) << frame;
    EXPECT_EQ(pixels[640 * 400 - 1], static_cast<std::uint8_t>(ms)) << frame;
    ASSERT_EQ(raw.queue(buffer.index), 0);
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(asked.empty());
  // Every call asked for the left eye (right false) at the stream's 640x400 size.
  for (const auto& call : asked) EXPECT_EQ(call, std::make_tuple(false, 640u, 400u));
}

}  // namespace
}  // namespace kvz::sim
