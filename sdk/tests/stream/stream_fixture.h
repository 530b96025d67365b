// A simulated camera on a virtual clock, RAII holders for streams and
// frames, and the leak report checked after every test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "enumeration/sim_fixture.h"
#include "sim/scene.h"
#include "sim/world.h"

namespace kvz::testing {

// The deleters let unique_ptr release handles. unique_ptr does not call its deleter on a null
// pointer.
struct StreamDeleter {
  void operator()(kvz_stream* stream) const { kvz_stream_destroy(stream); }
};
struct FrameDeleter {
  void operator()(kvz_frame* frame) const { kvz_frame_release(frame); }
};
using StreamPtr = std::unique_ptr<kvz_stream, StreamDeleter>;
using FramePtr = std::unique_ptr<kvz_frame, FrameDeleter>;

// request() starts from blank_record, sets the requested fields, and gives fps 30 unless another
// value is passed.
inline kvz_stream_profile request(kvz_stream_kind kind, kvz_pixel_format format, uint32_t width, uint32_t height,
                                  uint32_t fps = 30) {
  kvz_stream_profile profile = blank_record<kvz_stream_profile>();
  profile.kind = kind;
  profile.format = format;
  profile.width = width;
  profile.height = height;
  profile.fps = fps;
  return profile;
}

// These profiles are built once and shared by every test, so they must match a mode of the default
// camera.
inline const kvz_stream_profile kDepth640 = request(KVZ_STREAM_KIND_DEPTH, KVZ_PIXEL_FORMAT_DEPTH16_LE, 640, 400);
inline const kvz_stream_profile kLeftIrJpeg =
    request(KVZ_STREAM_KIND_LEFT_IR, KVZ_PIXEL_FORMAT_MJPEG_GRAY8, 640, 400);

class StreamTest : public ::testing::Test {
protected:
  // The virtual clock is on by default, so time-outs and back-off intervals advance simulated time
  // rather than wall time.
  explicit StreamTest(sim::WorldOptions options = {.virtual_clock = true}) : world(options) {}
  // TearDown runs after the test body's locals are destroyed but while the fixture's device_ may
  // still be open.
  void TearDown() override { EXPECT_TRUE(world.leaks().empty()) << world.leaks().text(); }

  // Each call rebuilds `config` from the default camera before applying `change`, then records the
  // plugged camera's id in `camera`.
  sim::CameraId plug(const std::function<void(sim::CameraConfig&)>& change = {}) {
    config = sim::default_camera();
    if (change) change(config);
    camera = world.plug(config);
    return camera;
  }

  // The context is destroyed when this function returns, so the returned device must outlive it.
  DevicePtr open_device() {
    kvz_context* raw = nullptr;
    EXPECT_EQ(kvz_context_create(&raw), KVZ_STATUS_OK) << kvz_get_last_error();
    ContextPtr context(raw);
    kvz_device* device = nullptr;
    EXPECT_EQ(kvz_context_open_device(context.get(), 0, &device), KVZ_STATUS_OK) << kvz_get_last_error();
    return DevicePtr(device);
  }

  // EXPECT rather than ASSERT lets a failed open return an empty StreamPtr, and the test goes on.
  StreamPtr open_stream(kvz_device* device, const kvz_stream_profile& profile) {
    kvz_stream* stream = nullptr;
    EXPECT_EQ(kvz_device_open_stream(device, &profile, &stream), KVZ_STATUS_OK) << kvz_get_last_error();
    return StreamPtr(stream);
  }

  // Plugs the camera (after `change`), opens `profile` and starts it.
  StreamPtr started(const kvz_stream_profile& profile, const std::function<void(sim::CameraConfig&)>& change = {}) {
    // The device is kept in device_ so the returned stream's device stays alive for the whole
    // test.
    plug(change);
    device_ = open_device();
    StreamPtr stream = open_stream(device_.get(), profile);
    EXPECT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK) << kvz_get_last_error();
    return stream;
  }

  // Failures are reported by EXPECT, in which case the returned FramePtr may be empty.
  FramePtr read(kvz_stream* stream, uint32_t timeout_ms = 1000) {
    kvz_frame* frame = nullptr;
    const kvz_status status = kvz_stream_read_frame(stream, timeout_ms, &frame);
    EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    return FramePtr(frame);
  }

  static kvz_frame_info info_of(const kvz_frame* frame) {
    kvz_frame_info info = blank_record<kvz_frame_info>();
    EXPECT_EQ(kvz_frame_get_info(frame, &info), KVZ_STATUS_OK) << kvz_get_last_error();
    return info;
  }
  // Sync metadata, or a zero record when the frame has none.
  static kvz_frame_sync_metadata sync_of(const kvz_frame* frame) {
    kvz_frame_sync_metadata sync = blank_record<kvz_frame_sync_metadata>();
    // Any failure is turned into an all-zero record, so callers read zero fields instead of
    // half-filled ones.
    if (kvz_frame_get_sync_metadata(frame, &sync) != KVZ_STATUS_OK) sync = {};
    return sync;
  }
  static kvz_uvc_frame_metadata uvc_of(const kvz_frame* frame) {
    kvz_uvc_frame_metadata uvc = blank_record<kvz_uvc_frame_metadata>();
    // An all-zero record has struct_size 0, which the tests use to mean "no UVC metadata".
    if (kvz_frame_get_uvc_metadata(frame, &uvc) != KVZ_STATUS_OK) uvc = {};
    return uvc;
  }

  // Function 0 is the depth function of the simulated camera.
  std::string depth_node() const { return world.video_node(camera, 0); }

  sim::World world;
  sim::CameraConfig config;
  sim::CameraId camera;
  DevicePtr device_;
};

}  // namespace kvz::testing
