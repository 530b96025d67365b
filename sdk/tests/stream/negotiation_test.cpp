// Start: negotiation failures with their texts, buffer failures, and that
// every failed start leaves nothing open or mapped (checked in TearDown).
#include <string>
#include <vector>

#include "stream/failing_os.h"
#include "stream/stream_fixture.h"

namespace kvz::testing {
namespace {

using sim::CameraConfig;

struct StartCase {
  std::string name;
  std::function<void(CameraConfig&)> change;
  kvz_stream_profile profile;
  kvz_status status;
  std::string text_prefix;  // the node path replaces "{node}"
};

class Negotiation : public StreamTest {};

std::string with_node(std::string text, const std::string& node) {
  const auto at = text.find("{node}");
  if (at != std::string::npos) text.replace(at, 6, node);
  return text;
}

// Each case plugs a fresh camera with one fault applied to the default configuration. It then
// opens the profile, starts it and checks four things: the status, the prefix of the last error
// text, the leak report, and that reading is refused.
TEST_F(Negotiation, FailedStartsReportTheirCauseAndReleaseEverything) {
  const std::vector<StartCase> cases = {
      {"interval of another ratio",
       [](CameraConfig& c) { sim::find_function(c, 0)->capture.parm_answer = sim::CaptureKnobs::ParmAnswer::different_ratio; },
       kDepth640, KVZ_STATUS_PROTOCOL_ERROR, "driver did not negotiate the requested exact frame interval"},
      {"two buffers granted", [](CameraConfig& c) { sim::find_function(c, 0)->capture.max_buffers = 2; }, kDepth640,
       KVZ_STATUS_IO_ERROR, "allocate buffers on {node}: "},
      {"JPEG interval of another ratio",
       [](CameraConfig& c) { sim::find_function(c, 4)->capture.parm_answer = sim::CaptureKnobs::ParmAnswer::different_ratio; },
       kLeftIrJpeg, KVZ_STATUS_PROTOCOL_ERROR, "driver did not negotiate the requested exact frame interval"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // plug() resets `config` to the default camera before applying this case's change, so faults
    // from earlier cases never carry over.
    plug(c.change);
    DevicePtr device = open_device();
    StreamPtr stream = open_stream(device.get(), c.profile);
    const kvz_status status = kvz_stream_start(stream.get());
    EXPECT_EQ(status, c.status);
    const std::string node = world.video_node(camera, c.profile.kind == KVZ_STREAM_KIND_DEPTH ? 0 : 4);
    // rfind(prefix, 0) only looks at position 0, so this is a starts-with test. Texts that end in
    // an errno description after the prefix, such as "allocate buffers on <node>: " plus a reason,
    // still match.
    EXPECT_EQ(std::string(kvz_get_last_error()).rfind(with_node(c.text_prefix, node), 0), 0u) << kvz_get_last_error();
    // The leak report is read while the stream and device are still open, so anything left over
    // here was opened by the failed start itself.
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
    // A read on a stream whose start failed is refused.
    kvz_frame* frame = nullptr;
    // A zero time-out makes no difference: a stream whose start failed is refused with an
    // invalid-argument status rather than polled.
    EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 0, &frame), KVZ_STATUS_INVALID_ARGUMENT,
                           "stream is not started"));
    // The stream is destroyed before the camera is unplugged, and the device handle goes at the
    // end of the iteration.
    stream.reset();
    world.unplug(camera);
  }
}

// One camera and one device serve all cases. Each case gets a fresh stream, and exactly one OS
// request (or mmap) fails during its start.
TEST_F(Negotiation, FailedCallsCloseAndUnmapEverything) {
  struct Case {
    std::string name;
    CaptureFault fault;
    kvz_status status;
    std::string text;  // after "{node}" substitution
  };
  // Most entries fail a request with an errno, and the expected text ends with that errno's
  // standard description, e.g. EBUSY gives "Device or resource busy". The row-layout and G_PARM
  // entries instead give protocol errors with no errno text.
  const std::vector<Case> cases = {
      {"S_FMT", {.request = VIDIOC_S_FMT, .error = EINVAL}, KVZ_STATUS_IO_ERROR, "set format on {node}: Invalid argument"},
      {"row layout", {.request = VIDIOC_S_FMT, .shrink_row_layout = true}, KVZ_STATUS_PROTOCOL_ERROR,
       "driver returned an invalid depth row layout"},
      {"S_PARM", {.request = VIDIOC_S_PARM, .error = EINVAL}, KVZ_STATUS_IO_ERROR,
       "set frame rate on {node}: Invalid argument"},
      {"G_PARM", {.request = VIDIOC_G_PARM, .error = EINVAL}, KVZ_STATUS_PROTOCOL_ERROR,
       "driver did not negotiate the requested exact frame interval"},
      {"REQBUFS", {.request = VIDIOC_REQBUFS, .error = EBUSY}, KVZ_STATUS_IO_ERROR,
       "allocate buffers on {node}: Device or resource busy"},
      {"QUERYBUF", {.request = VIDIOC_QUERYBUF, .error = EINVAL}, KVZ_STATUS_IO_ERROR,
       "query buffer on {node}: Invalid argument"},
      {"mmap", {.fail_mmap = true, .error = ENOMEM}, KVZ_STATUS_IO_ERROR, "map buffer on {node}: Cannot allocate memory"},
      {"QBUF", {.request = VIDIOC_QBUF, .error = EIO}, KVZ_STATUS_IO_ERROR, "queue buffer on {node}: Input/output error"},
      {"STREAMON", {.request = VIDIOC_STREAMON, .error = ENOSPC}, KVZ_STATUS_IO_ERROR,
       "stream on {node}: No space left on device"},
  };
  plug();
  DevicePtr device = open_device();
  const std::string node = depth_node();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream per case means every case starts from a stream that has never been started.
    StreamPtr stream = open_stream(device.get(), kDepth640);
    {
      FailingOs failing(c.fault);
      EXPECT_TRUE(fails_with(kvz_stream_start(stream.get()), c.status, with_node(c.text, node)));
    }
    // This check runs after the fault is lifted but before the stream is destroyed, so the failed
    // start must have closed and unmapped everything itself.
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
    // The stream is closed, not broken: a later start opens it afresh.
    ASSERT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK) << kvz_get_last_error();
    // The stream is new in every case, so its first frame after a successful start is numbered 1.
    EXPECT_EQ(info_of(read(stream.get()).get()).frame_number, 1u);
  }
}

// started() keeps the device in the fixture's device_. Failures while dequeuing and while stopping
// both come back as IO errors naming the node.
TEST_F(Negotiation, FailedStreamOffAndDequeueAreIoErrors) {
  StreamPtr stream = started(kDepth640);
  const std::string node = depth_node();
  {
    FailingOs failing({.request = VIDIOC_DQBUF, .error = EIO});
    kvz_frame* frame = nullptr;
    // The dequeue fails inside the one-second time-out rather than the call timing out.
    EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 1000, &frame), KVZ_STATUS_IO_ERROR,
                           "dequeue buffer on " + node + ": Input/output error"));
  }
  {
    FailingOs failing({.request = VIDIOC_STREAMOFF, .error = EIO});
    // The stop call reaches STREAMOFF even after the failed dequeue. Note that this text reads
    // "stream off <node>" with no "on".
    EXPECT_TRUE(fails_with(kvz_stream_stop(stream.get()), KVZ_STATUS_IO_ERROR, "stream off " + node + ": Input/output error"));
  }
  stream.reset();
}

// The 1280x800 profile is opened while it is still offered. The camera is then changed to offer
// only 640x400, so start gets a different size back and refuses it with a protocol error.
TEST_F(Negotiation, DriverThatChangesTheSizeIsRefused) {
  plug();
  DevicePtr device = open_device();
  const kvz_stream_profile large = request(KVZ_STREAM_KIND_DEPTH, KVZ_PIXEL_FORMAT_DEPTH16_LE, 1280, 800);
  StreamPtr stream = open_stream(device.get(), large);
  // The driver no longer offers the enumerated size and picks the nearest.
  world.update(camera, [](CameraConfig& c) {
    c.functions[0].formats[0] = sim::discrete_format(sim::fourcc('Y', '1', '6', ' '), "16-bit Greyscale", 0,
                                                     {{640, 400}}, {{1, 30}, {1, 15}});
  });
  EXPECT_TRUE(fails_with(kvz_stream_start(stream.get()), KVZ_STATUS_PROTOCOL_ERROR,
                         "driver did not negotiate the requested exact profile"));
}

// Sizes come from the device: a mode of width or height 0 is never offered,
// and a stream of one is refused rather than read.
TEST_F(Negotiation, ModesOfSizeZeroAreNeverOffered) {
  // The first depth format offers four sizes, three of which have a zero side.
  plug([](CameraConfig& c) {
    c.functions[0].formats[0] = sim::discrete_format(sim::fourcc('Y', '1', '6', ' '), "16-bit Greyscale", 0,
                                                     {{0, 400}, {640, 0}, {0, 0}, {640, 400}}, {{1, 30}});
  });
  DevicePtr device = open_device();
  ASSERT_EQ(kvz_device_get_profile_count(device.get()), 15u);  // one depth mode beside the 14 of the others
  // Every listed profile has non-zero width and height, which shows the three zero-sided sizes
  // were dropped.
  for (size_t i = 0; i < kvz_device_get_profile_count(device.get()); ++i) {
    kvz_stream_profile profile = blank_record<kvz_stream_profile>();
    ASSERT_EQ(kvz_device_get_stream_profile(device.get(), i, &profile), KVZ_STATUS_OK);
    EXPECT_NE(profile.width, 0u);
    EXPECT_NE(profile.height, 0u);
  }
  // Requests with a zero width or a zero height match no listed profile, so opening them gives
  // NOT_FOUND.
  for (const auto& [width, height] : {std::pair{0u, 400u}, std::pair{640u, 0u}}) {
    const kvz_stream_profile zero = request(KVZ_STREAM_KIND_DEPTH, KVZ_PIXEL_FORMAT_DEPTH16_LE, width, height);
    kvz_stream* raw = nullptr;
    EXPECT_EQ(kvz_device_open_stream(device.get(), &zero, &raw), KVZ_STATUS_NOT_FOUND);
    // Wrapping the raw pointer means a stream handed back despite the failure is still destroyed.
    StreamPtr stream(raw);
    EXPECT_EQ(raw, nullptr);
  }
  // The one remaining 640x400 mode opens, starts and delivers frames 640 wide.
  StreamPtr stream = open_stream(device.get(), kDepth640);
  ASSERT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(info_of(read(stream.get()).get()).profile.width, 640u);
}

// The node is opened by start, not by open_stream, so unplugging in between turns into an "open"
// failure with ENOENT text.
TEST_F(Negotiation, OpenOfAVanishedNodeIsAnIoError) {
  plug();
  DevicePtr device = open_device();
  StreamPtr stream = open_stream(device.get(), kDepth640);
  // The node name is taken while the camera is still plugged.
  const std::string node = depth_node();
  world.unplug(camera);
  EXPECT_TRUE(fails_with(kvz_stream_start(stream.get()), KVZ_STATUS_IO_ERROR,
                         "open " + node + ": No such file or directory"));
}

// The driver answers the frame interval with an equal ratio written in other terms, and the start
// accepts it. A later restart also succeeds while three ioctl calls are interrupted with EINTR.
TEST_F(Negotiation, SameIntervalInOtherTermsAndInterruptedCallsStillStart) {
  StreamPtr stream = started(kDepth640, [](CameraConfig& c) {
    sim::find_function(c, 0)->capture.parm_answer = sim::CaptureKnobs::ParmAnswer::equal_ratio_other_terms;
  });
  FramePtr frame = read(stream.get());
  EXPECT_EQ(info_of(frame.get()).frame_number, 1u);
  ASSERT_EQ(kvz_stream_stop(stream.get()), KVZ_STATUS_OK);
  // The next three ioctl calls fail with EINTR, and start must retry them instead of failing.
  world.inject_eintr(sim::OsCall::ioctl, 3);
  ASSERT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  // All three injected interruptions were used up, so the retries really happened.
  EXPECT_EQ(world.counters().eintr_of(sim::OsCall::ioctl), 3u);
  // Frame numbering continues across stop and start of the same stream, giving 2 here rather than
  // the 1 a new stream gives.
  EXPECT_EQ(info_of(read(stream.get()).get()).frame_number, 2u);
}

// Each metadata-node fault leaves depth capture working. Frames carry no UVC metadata (uvc_of
// returns its zero record) but still report sync metadata with a 1 MHz clock and flags 1.
TEST_F(Negotiation, BrokenMetadataNodeOnlyRemovesTheUvcClock) {
  const std::vector<std::function<void(sim::MetadataKnobs&)>> faults = {
      [](sim::MetadataKnobs& m) { m.data_format = sim::fourcc('X', 'X', 'X', 'X'); },
      [](sim::MetadataKnobs& m) { m.max_buffers = 1; },
      [](sim::MetadataKnobs& m) { m.present = false; },
  };
  for (const auto& fault : faults) {
    // The lambda captures `fault` by reference, which holds because it only runs inside started()
    // during this iteration.
    StreamPtr stream = started(kDepth640, [&](CameraConfig& c) { fault(sim::find_function(c, 0)->metadata); });
    FramePtr frame = read(stream.get());
    EXPECT_EQ(uvc_of(frame.get()).struct_size, 0u);
    const kvz_frame_sync_metadata sync = sync_of(frame.get());
    EXPECT_EQ(sync.clock_hz, 1'000'000u);
    EXPECT_EQ(sync.flags, 1u);
    // The frame, stream and fixture device are released in that order before the leak check and
    // the unplug, so each fault starts from a fresh camera.
    frame.reset();
    stream.reset();
    device_.reset();
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
    world.unplug(camera);
  }
}

// These cover argument checks for stream opening, null handles on the stream and frame calls, and
// the capture-transport setting.
TEST_F(Negotiation, InterfaceArgumentChecks) {
  plug();
  DevicePtr device = open_device();
  kvz_stream* stream = nullptr;
  kvz_stream_profile bad_header = kDepth640;
  // A struct_size of 16 makes the profile header invalid, giving the same text as a null device.
  bad_header.struct_size = 16;
  // 320x200 is not among the camera's profiles, so this gives NOT_FOUND rather than
  // INVALID_ARGUMENT.
  const kvz_stream_profile unknown = request(KVZ_STREAM_KIND_DEPTH, KVZ_PIXEL_FORMAT_DEPTH16_LE, 320, 200);
  expect_all_refused({
      {"null out", [&] { return kvz_device_open_stream(device.get(), &kDepth640, nullptr); },
       KVZ_STATUS_INVALID_ARGUMENT, "output stream is null"},
      {"null device", [&] { return kvz_device_open_stream(nullptr, &kDepth640, &stream); },
       KVZ_STATUS_INVALID_ARGUMENT, "device, stream profile, or output stream is invalid"},
      {"short profile", [&] { return kvz_device_open_stream(device.get(), &bad_header, &stream); },
       KVZ_STATUS_INVALID_ARGUMENT, "device, stream profile, or output stream is invalid"},
      {"foreign profile", [&] { return kvz_device_open_stream(device.get(), &unknown, &stream); },
       KVZ_STATUS_NOT_FOUND, "requested stream profile does not belong to this device"},
      {"index null out", [&] { return kvz_device_open_stream_by_index(device.get(), 0, nullptr); },
       KVZ_STATUS_INVALID_ARGUMENT, "output stream is null"},
      {"index beyond", [&] { return kvz_device_open_stream_by_index(device.get(), 1000, &stream); },
       KVZ_STATUS_NOT_FOUND, "profile index is outside the current device"},
      {"capture transport null", [] { return kvz_set_capture_transport(nullptr); }, KVZ_STATUS_INVALID_ARGUMENT,
       "capture transport is null"},
      {"capture transport case", [] { return kvz_set_capture_transport("UVC"); }, KVZ_STATUS_INVALID_ARGUMENT,
       "capture transport must be auto, ncm, or uvc"},
  });
  // None of the refused opens wrote a stream through the out pointer.
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(kvz_stream_start(nullptr), KVZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kvz_stream_stop(nullptr), KVZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kvz_stream_read_frame(nullptr, 0, nullptr), KVZ_STATUS_INVALID_ARGUMENT);
  // Destroying a null stream and releasing a null frame must both return without effect.
  kvz_stream_destroy(nullptr);
  kvz_frame_release(nullptr);
  EXPECT_EQ(kvz_frame_get_size(nullptr), 0u);
  EXPECT_EQ(kvz_frame_get_data(nullptr), nullptr);
  // "ncm" reads back as 1. An unknown name leaves the setting unchanged, and "UVC" is refused, so
  // names are case-sensitive.
  ASSERT_EQ(kvz_set_capture_transport("ncm"), KVZ_STATUS_OK);
  EXPECT_EQ(kvz_get_capture_transport(), 1u);
  EXPECT_EQ(kvz_set_capture_transport("bogus"), KVZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kvz_get_capture_transport(), 1u);
  // The empty string is accepted and sets the transport back to 0.
  ASSERT_EQ(kvz_set_capture_transport(""), KVZ_STATUS_OK);
  EXPECT_EQ(kvz_get_capture_transport(), 0u);
}

}  // namespace
}  // namespace kvz::testing
