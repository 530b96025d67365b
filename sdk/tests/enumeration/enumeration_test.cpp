// Enumeration over the simulated camera's sysfs tree and V4L2 nodes: which
// cameras are listed, their profile order and texts, and the outcome of the
// calibration probe on their Depth16 profiles.
#include <linux/videodev2.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "sim/camera.h"
#include "sim_fixture.h"

namespace kvz::testing {
namespace {

using sim::CameraConfig;
using sim::fourcc;

// The message given for a Depth16 profile with no calibration and for a profile that never carries
// probe results.
constexpr const char* kUncalibratedText =
    "device calibration is unavailable; update board firmware, install USB permissions, then refresh the Context";

// One profile as the public and native getters report it, flattened so whole lists can be
// compared.
struct ProfileRow {
  uint32_t kind, format, width, height, fps, stride;
  std::string native_format, description;
  uint32_t numerator, denominator, flags;
};

// Reads every profile index. A failed getter is reported through EXPECT, but its row is still
// pushed with blank fields, so the list length stays the profile count.
std::vector<ProfileRow> profiles_of(const kvz_device* device) {
  std::vector<ProfileRow> rows;
  for (size_t i = 0; i < kvz_device_get_profile_count(device); ++i) {
    auto profile = blank_record<kvz_stream_profile>();
    auto native = blank_record<kvz_native_profile>();
    EXPECT_EQ(kvz_device_get_stream_profile(device, i, &profile), KVZ_STATUS_OK);
    EXPECT_EQ(kvz_device_get_native_profile(device, i, &native), KVZ_STATUS_OK);
    rows.push_back({profile.kind, profile.format, profile.width, profile.height, profile.fps, profile.stride_bytes,
                    native.native_format, native.native_description, native.frame_interval_numerator,
                    native.frame_interval_denominator, native.flags});
  }
  return rows;
}

// Asserts equal length first, so the indexed loop never reads past either list. Fields are
// compared in three groups so a failure names its group.
void expect_rows(const std::vector<ProfileRow>& got, const std::vector<ProfileRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("profile " + std::to_string(i));
    const ProfileRow &g = got[i], &w = want[i];
    EXPECT_EQ(std::tie(g.kind, g.format, g.width, g.height, g.fps, g.stride),
              std::tie(w.kind, w.format, w.width, w.height, w.fps, w.stride));
    EXPECT_EQ(g.native_format, w.native_format);
    EXPECT_EQ(g.description, w.description);
    EXPECT_EQ(std::tie(g.numerator, g.denominator, g.flags), std::tie(w.numerator, w.denominator, w.flags));
  }
}

// Gives 640x400 and 1280x800, each at 15 then 30 fps, with interval 1/rate. Only Depth16 rows have
// a stride, at 2 bytes a pixel, so 1280 wide gives 2560.
std::vector<ProfileRow> four_sizes(uint32_t kind, uint32_t format, bool depth, const std::string& text,
                                   const std::string& description, uint32_t flags) {
  std::vector<ProfileRow> rows;
  for (auto [w, h] : {std::pair{640u, 400u}, std::pair{1280u, 800u}})
    for (uint32_t rate : {15u, 30u})
      rows.push_back({kind, format, w, h, rate, depth ? 2 * w : 0, text, description, 1, rate, flags});
  return rows;
}

// Expected listing of the default camera, 18 rows: four depth rows, four kind-4 rows, four kind-2
// MJPG rows plus one GREY, and four kind-3 MJPG rows plus one YUYV.
std::vector<ProfileRow> default_camera_rows() {
  std::vector<ProfileRow> rows;
  auto add = [&](std::vector<ProfileRow> more) { rows.insert(rows.end(), more.begin(), more.end()); };
  add(four_sizes(1, 1, true, "Y16", "16-bit Greyscale", 0));
  add(four_sizes(4, 6, false, "MJPG", "Motion-JPEG", 1));
  add(four_sizes(2, 2, false, "MJPG", "Motion-JPEG", 1));
  rows.push_back({2, 4, 640, 400, 30, 0, "GREY", "8-bit Greyscale", 1, 30, 0});
  add(four_sizes(3, 2, false, "MJPG", "Motion-JPEG", 1));
  rows.push_back({3, 0, 640, 400, 30, 0, "YUYV", "YUYV 4:2:2", 1, 30, 0});
  return rows;
}

using EnumerationTest = SimCamera;

// Opens both cameras through one context and checks each one's identity and full profile list.
TEST_F(EnumerationTest, TwoCamerasInSerialOrderWithTheirProfilesAndIdentity) {
  world.plug_default_camera(kSerialA);  // plugged first, so it has the lower node numbers
  world.plug_default_camera(kSerialB);
  ContextPtr context = make_context();
  ASSERT_EQ(kvz_context_get_device_count(context.get()), 2u);
  for (size_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    auto info = blank_record<kvz_device_info>();
    ASSERT_EQ(kvz_context_get_device_info(context.get(), index, &info), KVZ_STATUS_OK);
    // Index 0 is the camera plugged second, so the listing does not follow node numbers.
    EXPECT_STREQ(info.serial, index == 0 ? kSerialB : kSerialA);
    EXPECT_EQ(info.usb_vendor_id, 0x7c3e);
    EXPECT_EQ(info.usb_product_id, 0x4301);
    EXPECT_STREQ(info.model, "Lumiquart R7X2");
    EXPECT_STREQ(info.backend, "v4l2");
    EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UVC_VENDOR);
    kvz_device* device = nullptr;
    ASSERT_EQ(kvz_context_open_device(context.get(), index, &device), KVZ_STATUS_OK);
    // The holder closes the device at the end of each loop pass, even when an assertion below
    // fails.
    DevicePtr holder(device);
    expect_rows(profiles_of(device), default_camera_rows());
  }
}

// Each case changes the default camera; `listed` says whether it is still
// enumerated.
struct ListingCase {
  // Label shown by SCOPED_TRACE.
  std::string name;
  // Edit applied to a fresh default camera config.
  std::function<void(CameraConfig&)> change;
  bool listed;
};

TEST_F(EnumerationTest, WhichCamerasAreListed) {
  // Builds an edit that removes every function whose interface number is in the given list.
  const auto without = [](std::vector<uint8_t> interfaces) {
    return [interfaces](CameraConfig& c) {
      std::erase_if(c.functions, [&](const sim::FunctionConfig& f) {
        return std::find(interfaces.begin(), interfaces.end(), f.interface_number) != interfaces.end();
      });
    };
  };
  // The serial must have exactly 19 characters (KVZ plus 16 upper-case hex digits). 18, 20 or
  // lower case drop the camera. idVendor is read as hex in any case, with leading zeros allowed.
  // Losing interface 6, or both 0 and 2, drops the camera. Losing only 0 does not.
  const std::vector<ListingCase> cases = {
      {"lower-case serial digits", [](CameraConfig& c) { c.serial = "KVZ0123456789abcdef"; }, false},
      {"serial of 18 characters", [](CameraConfig& c) { c.serial = "KVZ0123456789ABCDE"; }, false},
      {"serial of 20 characters", [](CameraConfig& c) { c.serial = "KVZ0123456789ABCDEF0"; }, false},
      {"idVendor in upper case", [](CameraConfig& c) { c.sysfs.id_vendor_text = "7C3E"; }, true},
      {"idVendor with a leading zero", [](CameraConfig& c) { c.sysfs.id_vendor_text = "07c3e"; }, true},
      {"idVendor not a number", [](CameraConfig& c) { c.sysfs.id_vendor_text = "7c3g"; }, false},
      {"another product", [](CameraConfig& c) { c.sysfs.id_product_text = "4302"; }, false},
      {"serial unreadable", [](CameraConfig& c) { c.sysfs.missing_attributes.insert("serial"); }, false},
      {"only depth and pseudo colour", without({4, 6}), false},
      {"no right infrared", without({6}), false},
      {"no depth function", without({0}), true},
      {"no depth and no pseudo colour", without({0, 2}), false},
      {"device nodes missing", [](CameraConfig& c) { c.sysfs.device_nodes_missing = true; }, false},
      {"dangling class links", [](CameraConfig& c) { c.sysfs.dangling_class_links = true; }, false},
  };
  // Each case plugs its own camera, counts it in a fresh context, then unplugs it and checks that
  // no sim resource stayed open.
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfig config = sim::default_camera();
    c.change(config);
    const sim::CameraId camera = world.plug(config);
    {
      // The context lives only in this block, so it is destroyed before the unplug and the leak
      // check.
      ContextPtr context = make_context();
      EXPECT_EQ(kvz_context_get_device_count(context.get()), c.listed ? 1u : 0u);
    }
    world.unplug(camera);
    // Checked for refused cameras too, so enumeration must release whatever it opened before it
    // gave up on a camera.
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
  }
}

// With interface 0 gone the camera is still listed, but there is no probe: transport is
// unavailable and the first profile is pseudo colour.
TEST_F(EnumerationTest, CameraWithoutDepthFunctionIsListedUnprobed) {
  CameraConfig config = sim::default_camera();
  std::erase_if(config.functions, [](const sim::FunctionConfig& f) { return f.interface_number == 0; });
  world.plug(config);
  DevicePtr device = open_only_device();
  auto info = blank_record<kvz_device_info>();
  ASSERT_EQ(kvz_device_get_info(device.get(), &info), KVZ_STATUS_OK);
  EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UNAVAILABLE);
  auto profile = blank_record<kvz_stream_profile>();
  ASSERT_EQ(kvz_device_get_stream_profile(device.get(), 0, &profile), KVZ_STATUS_OK);
  EXPECT_EQ(profile.kind, KVZ_STREAM_KIND_PSEUDO_COLOR);
  auto intrinsics = blank_record<kvz_intrinsics>();
  EXPECT_TRUE(fails_with(kvz_device_get_depth_intrinsics(device.get(), 0, &intrinsics), KVZ_STATUS_UNSUPPORTED,
                         kUncalibratedText));
}

// Frame sizes and intervals as drivers report them, on the depth function.
struct ModeCase {
  // Label shown by SCOPED_TRACE.
  std::string name;
  // The only format the depth function will offer.
  sim::FormatConfig format;
  // Rows expected at the head of the listing; rows from the other functions follow and are cut
  // off.
  std::vector<ProfileRow> depth_rows;
};

// A Y16 format with flags 0 and the given sizes, the shape the depth function normally offers.
sim::FormatConfig y16_with(sim::FrameSizes sizes) {
  return sim::FormatConfig{.fourcc = fourcc('Y', '1', '6', ' '), .description = "16-bit Greyscale", .flags = 0,
                           .sizes = std::move(sizes)};
}

// A single discrete 640x400 size with the given intervals.
sim::FrameSizes discrete_640(sim::IntervalConfig intervals) {
  sim::FrameSizes sizes;
  sizes.discrete.push_back(sim::SizeConfig{640, 400, std::move(intervals)});
  return sizes;
}

// Wraps a list of fractions as discrete intervals.
sim::IntervalConfig discrete_intervals(std::vector<sim::Fraction> list) {
  return sim::IntervalConfig{.type = sim::IntervalConfig::Type::discrete, .discrete = std::move(list)};
}

TEST_F(EnumerationTest, FrameSizesAndIntervalsBecomeProfiles) {
  const std::string y = "Y16", d = "16-bit Greyscale";
  sim::FrameSizes stepwise;
  stepwise.type = sim::FrameSizes::Type::stepwise;
  // Stepwise sizes from 640x400 to 1280x800 in steps of 8; only the two ends become profiles.
  stepwise.min_width = 640, stepwise.min_height = 400, stepwise.max_width = 1280, stepwise.max_height = 800;
  stepwise.step_width = 8, stepwise.step_height = 8;
  // The range's intervals apply at both ends, so each end is listed at 30 fps.
  stepwise.range_intervals = discrete_intervals({{1, 30}});
  sim::FrameSizes continuous = stepwise;
  continuous.type = sim::FrameSizes::Type::continuous;
  // Stepwise intervals from 1/30 to 1/15 s become two profiles, one per end, listed 15 fps first.
  sim::IntervalConfig stepwise_intervals{.type = sim::IntervalConfig::Type::stepwise};
  stepwise_intervals.min = {1, 30}, stepwise_intervals.max = {1, 15};

  // Zero terms such as 1/0 and 0/30 are dropped. 2/59 s (29.5 fps) and 1001/30000 s (29.97 fps)
  // round to 30 but keep their own rows because their fractions differ. An empty list still gives
  // one row at 0 fps with 0/0.
  const std::vector<ModeCase> cases = {
      {"stepwise sizes give the two ends",
       y16_with(stepwise),
       {{1, 1, 640, 400, 30, 1280, y, d, 1, 30, 0}, {1, 1, 1280, 800, 30, 2560, y, d, 1, 30, 0}}},
      {"continuous sizes give the two ends",
       y16_with(continuous),
       {{1, 1, 640, 400, 30, 1280, y, d, 1, 30, 0}, {1, 1, 1280, 800, 30, 2560, y, d, 1, 30, 0}}},
      {"empty interval list gives 0/0", y16_with(discrete_640(discrete_intervals({}))),
       {{1, 1, 640, 400, 0, 1280, y, d, 0, 0, 0}}},
      {"one zero term is dropped, rounding to nearest",
       y16_with(discrete_640(discrete_intervals({{1, 0}, {0, 30}, {2, 59}, {1001, 30000}, {1, 15}, {1, 30}}))),
       {{1, 1, 640, 400, 15, 1280, y, d, 1, 15, 0},
        {1, 1, 640, 400, 30, 1280, y, d, 1, 30, 0},
        {1, 1, 640, 400, 30, 1280, y, d, 2, 59, 0},
        {1, 1, 640, 400, 30, 1280, y, d, 1001, 30000, 0}}},
      {"repeated combinations are listed once",
       y16_with(discrete_640(discrete_intervals({{1, 30}, {1, 30}}))),
       {{1, 1, 640, 400, 30, 1280, y, d, 1, 30, 0}}},
      {"stepwise intervals give the two ends", y16_with(discrete_640(stepwise_intervals)),
       {{1, 1, 640, 400, 15, 1280, y, d, 1, 15, 0}, {1, 1, 640, 400, 30, 1280, y, d, 1, 30, 0}}},
      {"D16 and Z16 are Depth16 too",
       sim::discrete_format(fourcc('Z', '1', '6', ' '), "Z16", 0, {{640, 400}}, {{1, 30}}),
       {{1, 1, 640, 400, 30, 1280, "Z16", "Z16", 1, 30, 0}}},
      {"unprintable code bytes become dots",
       sim::discrete_format(fourcc('Y', '1', '6', '\x01'), "odd", 2, {{640, 400}}, {{1, 30}}),
       {{1, 0, 640, 400, 30, 0, "Y16.", "odd", 1, 30, 2}}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfig config = sim::default_camera();
    // Replaces every format of the depth function (interface 0) with the case's one.
    sim::find_function(config, 0)->formats = {c.format};
    const sim::CameraId camera = world.plug(config);
    {
      DevicePtr device = open_only_device();
      std::vector<ProfileRow> rows = profiles_of(device.get());
      // Keeps only as many rows as the case expects. If there are fewer, expect_rows fails on the
      // length.
      rows.resize(std::min(rows.size(), c.depth_rows.size()));
      expect_rows(rows, c.depth_rows);
    }
    world.unplug(camera);
  }
}

// The probe's outcome as the Depth16 profiles report it.
struct ProbeCase {
  // Label shown by SCOPED_TRACE.
  std::string name;
  // Edit that makes the probe fail at one step.
  std::function<void(CameraConfig&)> change;
  // Status that every Depth16 profile must report.
  kvz_status status;
  // Builds the message from the world and the camera id, because some messages contain the
  // camera's USB node path.
  std::function<std::string(sim::World&, sim::CameraId)> text;
};

// Wraps a fixed message in the text signature of ProbeCase.
std::function<std::string(sim::World&, sim::CameraId)> text_is(std::string text) {
  return [text](sim::World&, sim::CameraId) { return text; };
}

TEST_F(EnumerationTest, ProbeFailuresAreKeptOnEveryDepth16Profile) {
  // A stall or ENOTTY on the capability request means no vendor protocol, while a timeout is an
  // I/O error. A device status of 6 on the capabilities is reported as invalid capabilities, not
  // as busy. Parameter 2 carries the depth intrinsics, and intrinsics calibrated at 1280x800 do
  // not match the 640x400 profile.
  const std::vector<ProbeCase> cases = {
      {"bus number 1000", [](CameraConfig& c) { c.bus = 1000; }, KVZ_STATUS_PROTOCOL_ERROR,
       text_is("USB bus address is outside the supported range")},
      {"devnum unreadable", [](CameraConfig& c) { c.sysfs.missing_attributes.insert("devnum"); },
       KVZ_STATUS_IO_ERROR, text_is("cannot resolve the USB bus address for calibration control")},
      {"node not accessible", [](CameraConfig& c) { c.control.open_error = EACCES; }, KVZ_STATUS_IO_ERROR,
       [](sim::World& w, sim::CameraId id) {
         return "cannot open calibration control " + w.usb_node(id) + ": Permission denied";
       }},
      {"capability request stalled", [](CameraConfig& c) { c.control.stall_always = true; },
       KVZ_STATUS_UNSUPPORTED, text_is("device firmware does not expose the vendor-control protocol")},
      {"control requests not supported", [](CameraConfig& c) { c.control.error = ENOTTY; },
       KVZ_STATUS_UNSUPPORTED, text_is("device firmware does not expose the vendor-control protocol")},
      {"capability request times out", [](CameraConfig& c) { c.control.error = ETIMEDOUT; }, KVZ_STATUS_IO_ERROR,
       text_is("vendor-control capability request failed: Connection timed out")},
      {"capability reply malformed",
       [](CameraConfig& c) { c.firmware.reply_fault[1] = sim::ReplyFault::bad_check; },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("vendor-control capability request failed: Protocol error")},
      {"bad capabilities",
       [](CameraConfig& c) { c.firmware.reply_fault[1] = sim::ReplyFault::wrong_payload_length; },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("device returned invalid vendor-control capabilities")},
      {"capabilities refused by status", [](CameraConfig& c) { c.firmware.status_for[1] = 6; },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("device returned invalid vendor-control capabilities")},
      {"no depth intrinsics advertised", [](CameraConfig& c) { c.firmware.settings.capabilities = 0; },
       KVZ_STATUS_UNSUPPORTED, text_is("device does not advertise depth intrinsics")},
      {"intrinsics reply with a wrong sequence",
       [](CameraConfig& c) { c.firmware.reply_fault[2] = sim::ReplyFault::wrong_sequence; },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("vendor-control depth-intrinsics request failed: Protocol error")},
      {"intrinsics reply of the wrong length",
       [](CameraConfig& c) { c.firmware.reply_fault[2] = sim::ReplyFault::wrong_payload_length; },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("device returned invalid depth-intrinsics response")},
      {"calibrated at the larger size",
       [](CameraConfig& c) {
         c.firmware.intrinsics_width = 1280;
         c.firmware.intrinsics_height = 800;
       },
       KVZ_STATUS_PROTOCOL_ERROR, text_is("device calibration does not match the selected depth profile")},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfig config = sim::default_camera();
    c.change(config);
    const sim::CameraId camera = world.plug(config);
    // Computed after plugging, because the node path exists only for a plugged camera.
    const std::string text = c.text(world, camera);
    {
      DevicePtr device = open_only_device();
      auto info = blank_record<kvz_device_info>();
      ASSERT_EQ(kvz_device_get_info(device.get(), &info), KVZ_STATUS_OK);
      // A failed probe still lets the device open; only the transport is marked unavailable.
      EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UNAVAILABLE);
      for (size_t index = 0; index < 4; ++index) {  // the four Depth16 profiles
        auto intrinsics = blank_record<kvz_intrinsics>();
        EXPECT_TRUE(fails_with(kvz_device_get_depth_intrinsics(device.get(), index, &intrinsics), c.status, text))
            << "profile " << index;
      }
      auto intrinsics = blank_record<kvz_intrinsics>();  // a pseudo-colour profile never carries the probe
      EXPECT_TRUE(fails_with(kvz_device_get_depth_intrinsics(device.get(), 4, &intrinsics), KVZ_STATUS_UNSUPPORTED,
                             kUncalibratedText));
    }
    world.unplug(camera);
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
  }
}

// The default firmware is calibrated at 640x400, so only indexes 0 and 1 (640x400 at 15 and 30
// fps) get intrinsics. Index 2, 1280x800 at 15 fps, reports the uncalibrated message.
TEST_F(EnumerationTest, SuccessfulProbeGivesIntrinsicsToTheCalibratedSizeOnly) {
  world.plug_default_camera();
  DevicePtr device = open_only_device();
  auto info = blank_record<kvz_device_info>();
  ASSERT_EQ(kvz_device_get_info(device.get(), &info), KVZ_STATUS_OK);
  EXPECT_EQ(info.control_transport, KVZ_CONTROL_TRANSPORT_UVC_VENDOR);
  for (size_t index : {0u, 1u}) {  // 640x400 at 15 and 30 fps
    auto intrinsics = blank_record<kvz_intrinsics>();
    intrinsics.struct_size = 40;  // a larger caller record keeps its size
    ASSERT_EQ(kvz_device_get_depth_intrinsics(device.get(), index, &intrinsics), KVZ_STATUS_OK);
    EXPECT_EQ(intrinsics.struct_size, 40u);
    EXPECT_EQ(intrinsics.width, 640u);
    EXPECT_EQ(intrinsics.height, 400u);
    EXPECT_FLOAT_EQ(intrinsics.fx, 400.0f);
    EXPECT_FLOAT_EQ(intrinsics.fy, 400.0f);
    EXPECT_FLOAT_EQ(intrinsics.cx, 320.0f);
    EXPECT_FLOAT_EQ(intrinsics.cy, 200.0f);
  }
  auto intrinsics = blank_record<kvz_intrinsics>();
  EXPECT_TRUE(fails_with(kvz_device_get_depth_intrinsics(device.get(), 2, &intrinsics), KVZ_STATUS_UNSUPPORTED,
                         kUncalibratedText));
}

}  // namespace
}  // namespace kvz::testing
