// Frames as the stream builds them: packed Depth16 with the trailer zeroed
// where it landed, JPEG payloads, device time from the UVC clock (48 MHz) or
// the trailer (1 MHz), repeat flags, PTS wrap, sequence gaps, late metadata,
// the stderr lines for dropped buffers, unplug, and strict buffer memory.
#include <cstring>
#include <string>
#include <vector>

#include "stream/stream_fixture.h"

namespace kvz::testing {
namespace {

using sim::CameraConfig;

std::vector<uint16_t> depth_pixels(const kvz_frame* frame) {
  // The payload is read as 16-bit pixels, size / 2 of them; the memcpy copies exactly those bytes.
  std::vector<uint16_t> pixels(kvz_frame_get_size(frame) / 2);
  std::memcpy(pixels.data(), kvz_frame_get_data(frame), pixels.size() * 2);
  return pixels;
}

class FrameBuild : public StreamTest {};

TEST_F(FrameBuild, DepthIsPackedWithTheTrailerZeroedWhereItLanded) {
  struct Case {
    std::string name;
    uint32_t padding;
    sim::TrailerPlacement placement;
    bool trailer_in_pixels;
  };
  const std::vector<Case> cases = {
      {"unpadded, trailer over the last pixels", 0, sim::TrailerPlacement::last_pixels, true},
      {"padded, trailer over the last pixels", 64, sim::TrailerPlacement::last_pixels, true},
      {"padded, trailer in the row padding", 64, sim::TrailerPlacement::row_padding, false},
      {"unpadded, trailer appended", 0, sim::TrailerPlacement::appended, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr stream = started(kDepth640, [&](CameraConfig& camera_config) {
      auto& function = *sim::find_function(camera_config, 0);
      function.capture.stride_padding = c.padding;
      function.capture.trailer_placement = c.placement;
      function.metadata.present = false;
    });
    FramePtr frame = read(stream.get());
    const kvz_frame_info info = info_of(frame.get());
    // 1280 = 640 x 2, so rows come out packed even when the driver pads each row by 64 bytes.
    EXPECT_EQ(info.profile.stride_bytes, 1280u);
    EXPECT_EQ(info.size, 640u * 400u * 2u);
    std::vector<uint16_t> expected = sim::render_depth(config, 640, 400);
    // When the trailer landed over the image, its bytes, the last 10 pixels, must read as zero.
    // When it sits in the padding or after the image, every pixel is left as rendered.
    if (c.trailer_in_pixels) std::fill(expected.end() - 10, expected.end(), uint16_t{0});
    EXPECT_EQ(depth_pixels(frame.get()), expected);
    const kvz_frame_sync_metadata sync = sync_of(frame.get());
    // No UVC metadata is present, so device time comes from the trailer's 1 MHz clock.
    EXPECT_EQ(sync.clock_hz, 1'000'000u);
    EXPECT_EQ(sync.flags, 1u);
    EXPECT_GE(sync.device_timestamp, config.trailer_start_us);
    FramePtr next = read(stream.get());
    // At 30 fps consecutive frames are 1,000,000 / 30 = 33,333 microseconds apart on the trailer
    // clock.
    EXPECT_NEAR(static_cast<double>(sync_of(next.get()).device_timestamp - sync.device_timestamp), 33'333.0, 1.0)
        << "one 30 fps frame interval, in microseconds";
    frame.reset();
    next.reset();
    stream.reset();
    // Frame, stream and device are dropped before the unplug, so nothing of this case is still
    // open when the camera goes away.
    device_.reset();
    world.unplug(camera);
  }
}

TEST_F(FrameBuild, UvcClockGivesSyncAt48MHzWithRepeatFlags) {
  StreamPtr stream = started(kDepth640, [](CameraConfig& c) {
    // Only the frame with sequence 1 reports a repeated PTS.
    sim::find_function(c, 0)->metadata.repeat_pts = [](uint32_t sequence) { return sequence == 1; };
  });
  FramePtr first = read(stream.get());
  FramePtr second = read(stream.get());
  FramePtr third = read(stream.get());
  const kvz_uvc_frame_metadata uvc1 = uvc_of(first.get());
  const kvz_uvc_frame_metadata uvc2 = uvc_of(second.get());
  const kvz_uvc_frame_metadata uvc3 = uvc_of(third.get());
  EXPECT_EQ(uvc1.flags, 13u);
  EXPECT_EQ(uvc2.flags, 14u);
  EXPECT_EQ(uvc3.flags, 13u);
  // The repeated frame carries the same raw PTS as the frame before it, and its flags differ from
  // the first and third frames.
  EXPECT_EQ(uvc2.pts_raw, uvc1.pts_raw);
  EXPECT_EQ(uvc1.clock_hz, 48'000'000u);
  // 24,000 ticks at 48 MHz is 0.5 ms.
  EXPECT_EQ(uvc1.scr_stc - uvc1.pts_raw, 24'000u) << "the simulated SCR runs 0.5 ms ahead";
  EXPECT_EQ(uvc2.sequence, info_of(second.get()).sequence);
  const kvz_frame_sync_metadata sync1 = sync_of(first.get());
  const kvz_frame_sync_metadata sync2 = sync_of(second.get());
  EXPECT_EQ(sync1.clock_hz, 48'000'000u);
  EXPECT_EQ(sync1.device_timestamp, uvc1.pts);
  EXPECT_EQ(sync1.flags, 1u);
  EXPECT_EQ(sync2.flags, 3u);
  // The raw PTS in 48 MHz ticks becomes microseconds by multiplying in 64 bits before dividing.
  // For example, 48,000 ticks gives 1,000 microseconds.
  EXPECT_EQ(info_of(first.get()).timestamp_us, uint64_t{uvc1.pts_raw} * 1'000'000 / 48'000'000);
  // The trailer's check value and time are there, but the UVC clock wins.
  EXPECT_NE(sync1.device_timestamp, 0u);
}

TEST_F(FrameBuild, PtsWrapKeepsDeviceTimeGoingForward) {
  // About 60 ms before the 32-bit PTS wraps.
  StreamPtr stream = started(kDepth640, [](CameraConfig& c) { c.pts_start = 0xFFFFFFFFu - 48'000 * 60; });
  uint64_t previous_us = 0;
  bool wrapped = false;
  uint32_t previous_pts = 0;
  for (int i = 0; i < 6; ++i) {
    FramePtr frame = read(stream.get());
    const kvz_frame_info info = info_of(frame.get());
    const uint32_t pts = uvc_of(frame.get()).pts_raw;
    if (i > 0) {
      EXPECT_GT(info.timestamp_us, previous_us);
      EXPECT_NEAR(static_cast<double>(info.timestamp_us - previous_us), 33'333.0, 2.0);
      // A wrap shows as the raw 32-bit PTS going down, while timestamp_us must still rise by one
      // frame interval.
      wrapped = wrapped || pts < previous_pts;
    }
    previous_us = info.timestamp_us;
    previous_pts = pts;
  }
  EXPECT_TRUE(wrapped);
}

TEST_F(FrameBuild, SequenceGapAndDroppedBufferLines) {
  StreamPtr stream = started(kDepth640, [](CameraConfig& c) {
    // Sequences 11 and 12 are discarded, so 13 arrives with a gap of 2. 14 and 15 are discarded
    // for other reasons, so 16 also arrives with a gap of 2.
    sim::find_function(c, 0)->capture.frame_fault = [](uint32_t sequence) {
      if (sequence == 11 || sequence == 12) return sim::FrameFault::error_flag;
      if (sequence == 14) return sim::FrameFault::bytesused_beyond;
      if (sequence == 15) return sim::FrameFault::short_depth;
      return sim::FrameFault::none;
    };
  });
  ::testing::internal::CaptureStderr();
  std::vector<kvz_frame_info> infos;
  while (infos.empty() || infos.back().sequence < 16) infos.push_back(info_of(read(stream.get()).get()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string node = depth_node();
  EXPECT_EQ(infos.front().sequence_gap, 0u);
  for (const kvz_frame_info& info : infos) {
    SCOPED_TRACE(info.sequence);
    const uint32_t want_gap = info.sequence == 13 ? 2u : info.sequence == 16 ? 2u : 0u;
    EXPECT_EQ(info.sequence_gap, want_gap);
    EXPECT_EQ(info.discontinuity, want_gap != 0 ? 1u : 0u);
  }
  // One stderr line per discarded buffer, in sequence order, each naming the depth node.
  EXPECT_EQ(err, "discarding erroneous V4L2 frame on " + node + "\n" + "discarding erroneous V4L2 frame on " + node +
                     "\n" + "discarding invalid V4L2 buffer on " + node + "\n" +
                     "discarding short depth frame on " + node + "\n");
  // frame_number counts delivered frames from 1, so the four discarded buffers are not counted.
  EXPECT_EQ(infos.back().frame_number, infos.size());
}

TEST_F(FrameBuild, LateMetadataIsWaitedForUpTo10Ms) {
  // Metadata 5 ms late is within the 10 ms wait and is attached. At 20 ms the frame goes out
  // without UVC metadata and falls back to the trailer's 1 MHz clock.
  for (const auto& [late_ns, found] : {std::pair{5'000'000LL, true}, std::pair{20'000'000LL, false}}) {
    SCOPED_TRACE(late_ns);
    StreamPtr stream = started(kDepth640, [late = late_ns](CameraConfig& c) {
      sim::find_function(c, 0)->metadata.late_ns = late;
    });
    for (int i = 0; i < 3; ++i) {
      FramePtr frame = read(stream.get());
      // A struct_size of 0 marks UVC metadata that the frame did not get.
      EXPECT_EQ(uvc_of(frame.get()).struct_size != 0, found);
      EXPECT_EQ(sync_of(frame.get()).clock_hz, found ? 48'000'000u : 1'000'000u);
    }
    stream.reset();
    device_.reset();
    world.unplug(camera);
  }
}

TEST_F(FrameBuild, JpegPayloadsAndTheirTrailer) {
  StreamPtr stream = started(kLeftIrJpeg, [](CameraConfig& c) {
    auto& function = *sim::find_function(c, 4);
    function.metadata.present = false;
    function.capture.frame_fault = [](uint32_t sequence) {
      // Sequence 1 is a lone zero byte, so the second read returns sequence 2.
      if (sequence == 1) return sim::FrameFault::single_zero_byte;
      return sim::FrameFault::none;
    };
  });
  ::testing::internal::CaptureStderr();
  FramePtr frame = read(stream.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "a lone zero byte is dropped silently";
  const kvz_frame_info info = info_of(frame.get());
  EXPECT_EQ(info.sequence, 0u);
  FramePtr second = read(stream.get());
  EXPECT_EQ(info_of(second.get()).sequence, 2u);
  const auto* bytes = static_cast<const uint8_t*>(kvz_frame_get_data(frame.get()));
  const size_t size = kvz_frame_get_size(frame.get());
  ASSERT_GT(size, 4u);
  // A complete JPEG starts with FF D8 and its last byte is D9.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(bytes[size - 1], 0xD9);
  EXPECT_EQ(info.profile.stride_bytes, kLeftIrJpeg.stride_bytes) << "JPEG profiles are copied unchanged";
  const kvz_frame_sync_metadata sync = sync_of(frame.get());
  EXPECT_EQ(sync.clock_hz, 1'000'000u);
  EXPECT_EQ(sync.flags, 1u);
  // Frames 0 and 2 are two sequence steps apart, that is 2 x 33,333 microseconds on the trailer
  // clock.
  EXPECT_NEAR(static_cast<double>(sync_of(second.get()).device_timestamp - sync.device_timestamp), 66'667.0, 1.0);
}

TEST_F(FrameBuild, IncompleteJpegIsSkippedAndReported) {
  StreamPtr stream = started(kLeftIrJpeg, [](CameraConfig& c) {
    sim::find_function(c, 4)->capture.frame_fault = [](uint32_t sequence) {
      // Sequences 1 and 2 lack an end marker. Both are skipped, and sequence 3 arrives with a gap
      // of 2.
      return sequence == 1 || sequence == 2 ? sim::FrameFault::jpeg_without_eoi : sim::FrameFault::none;
    };
  });
  ::testing::internal::CaptureStderr();
  FramePtr first = read(stream.get());
  FramePtr second = read(stream.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info_of(second.get()).sequence, 3u);
  EXPECT_EQ(info_of(second.get()).sequence_gap, 2u);
  // The rate limit is process-wide; the first report of this process prints.
  const std::string line = "discarding incomplete MJPEG frame on " + world.video_node(camera, 4) + " (0 more since last report)\n";
  // Two frames are skipped but one line is printed; the count in brackets tells how many were held
  // back since the previous report.
  EXPECT_EQ(err, line);
}

TEST_F(FrameBuild, JpegWithoutTrailerOrClockHasNoSync) {
  StreamPtr stream = started(kLeftIrJpeg, [](CameraConfig& c) {
    auto& function = *sim::find_function(c, 4);
    function.metadata.present = false;
    function.capture.jpeg_trailer = false;
  });
  FramePtr frame = read(stream.get());
  // With neither metadata nor a JPEG trailer, both sync and UVC metadata are refused as
  // unsupported.
  kvz_frame_sync_metadata sync = blank_record<kvz_frame_sync_metadata>();
  EXPECT_TRUE(fails_with(kvz_frame_get_sync_metadata(frame.get(), &sync), KVZ_STATUS_UNSUPPORTED,
                         "device-generated frame synchronization metadata is unavailable"));
  kvz_uvc_frame_metadata uvc = blank_record<kvz_uvc_frame_metadata>();
  EXPECT_TRUE(fails_with(kvz_frame_get_uvc_metadata(frame.get(), &uvc), KVZ_STATUS_UNSUPPORTED,
                         "device UVC frame metadata is unavailable"));
  kvz_frame_info small = blank_record<kvz_frame_info>();
  // A struct_size of 40 is below what kvz_frame_get_info needs, so it is refused as too small.
  small.struct_size = 40;
  EXPECT_TRUE(fails_with(kvz_frame_get_info(frame.get(), &small), KVZ_STATUS_INVALID_ARGUMENT,
                         "output structure is null, too small, or uses an unsupported ABI version"));
}

TEST_F(FrameBuild, UnplugWhileStreamingIsAnIoError) {
  StreamPtr stream = started(kDepth640);
  FramePtr frame = read(stream.get());
  const std::string node = depth_node();
  world.unplug(camera);
  kvz_frame* next = nullptr;
  // After the unplug the read fails at poll with ENODEV's text, and next is left null.
  EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 100, &next), KVZ_STATUS_IO_ERROR,
                         "poll " + node + ": No such device"));
  EXPECT_EQ(next, nullptr);
  // The frame outlives its stream and the camera.
  stream.reset();
  // The payload stays readable and keeps its full 640 x 400 x 2 size after the stream is gone.
  EXPECT_EQ(kvz_frame_get_size(frame.get()), 640u * 400u * 2u);
}

TEST_F(FrameBuild, ZeroTimeoutAndStartStopAreIdempotent) {
  StreamPtr stream = started(kDepth640);
  EXPECT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK);
  kvz_frame* frame = nullptr;
  // A zero timeout does not block: with no frame ready it returns TIMEOUT at once.
  EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 0, &frame), KVZ_STATUS_TIMEOUT, "stream poll timed out"));
  EXPECT_EQ(kvz_stream_stop(stream.get()), KVZ_STATUS_OK);
  EXPECT_EQ(kvz_stream_stop(stream.get()), KVZ_STATUS_OK);
  // Reading after stop is a caller error, not a timeout.
  EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 10, &frame), KVZ_STATUS_INVALID_ARGUMENT,
                         "stream is not started"));
  // Restarted: device time continues, sequence bookkeeping starts again.
  ASSERT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK);
  FramePtr again = read(stream.get());
  // After the restart the first frame has no gap and is counted as frame 1.
  EXPECT_EQ(info_of(again.get()).sequence_gap, 0u);
  EXPECT_EQ(info_of(again.get()).frame_number, 1u);
}

class StrictMemory : public StreamTest {
protected:
  // Both fixture options are on: a virtual clock and strict buffer memory.
  StrictMemory() : StreamTest({.virtual_clock = true, .strict_memory = true}) {}
};

TEST_F(StrictMemory, NoBufferIsTouchedAfterQueueOrUnmap) {
  for (const kvz_stream_profile& profile : {kDepth640, kLeftIrJpeg}) {
    StreamPtr stream = started(profile, [](CameraConfig& c) {
      sim::find_function(c, 0)->capture.stride_padding = 32;
    });
    // This test has no expectations of its own. The reads, the stop and restart, and the teardown
    // give the strict_memory option a chance to catch any touch of a buffer after it is queued or
    // unmapped.
    for (int i = 0; i < 10; ++i) read(stream.get());
    ASSERT_EQ(kvz_stream_stop(stream.get()), KVZ_STATUS_OK);
    ASSERT_EQ(kvz_stream_start(stream.get()), KVZ_STATUS_OK);
    for (int i = 0; i < 3; ++i) read(stream.get());
    stream.reset();
    device_.reset();
    world.unplug(camera);
  }
}

}  // namespace
}  // namespace kvz::testing
