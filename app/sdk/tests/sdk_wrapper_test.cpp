/*
 * Drives the SDK wrapper with a scripted fake SDK, and then once against the real SDK on a
 * simulated camera. Each scripted function reads its answers from the global `script` and records
 * the calls it gets, so a test sets fields of `script`, calls a wrapper function and then checks
 * both its result and the recorded open and release calls. The ScriptedSdk fixture resets `script`
 * and installs the scripted call table for the length of each test. Tests without the fixture use
 * the real SDK calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/sdk/tests/fake_sdk.h"
#include "sim/world.h"

namespace camera_sdk {
namespace {

using namespace testing_sdk;

// What the scripted SDK answers. Reset by the fixture.
struct Script {
  // Null makes sdk_status_to_error fall back to the status number, while an empty string is kept
  // as an empty message.
  const char* last_error = "";
  // Serials the context lists, by index (a serial of 32 bytes has no NUL).
  std::vector<std::string> listed;
  // The serial each opened device reports, by open call: the list may have
  // changed between lookup and open. Past the end: the listed serial.
  std::vector<std::string> opened_reports;
  // The index passed to each open call, in call order; a call's position here is also the number
  // of the fake device it returned.
  std::vector<std::size_t> open_calls;
  // Fake device numbers in the order they were released.
  std::vector<std::size_t> released;
  std::size_t profile_count = 0;
  std::string native_description;  // copied without its NUL when 64 bytes long
  // Returned as is by every intrinsics query, whatever the profile index.
  kvz_intrinsics intrinsics{};
  // Copied into the caller's buffer, cut to capacity - 1 bytes.
  std::string info_text;
};
// The scripted functions get no script argument, so they all read this one global; the fixture
// constructor resets it before each test.
Script script;

const char* scripted_last_error() { return script.last_error; }
size_t scripted_count(const kvz_context*) { return script.listed.size(); }
// at() throws on an index past the listed serials, so a wrapper that asks beyond the count fails
// the test.
kvz_status scripted_info(const kvz_context*, size_t index, kvz_device_info* out) {
  put_serial(*out, script.listed.at(index));
  return KVZ_STATUS_OK;
}
// The n-th open call returns fake device n-1, whatever index it asked for, so device numbers count
// open calls.
kvz_status scripted_open(kvz_context*, size_t index, kvz_device** out) {
  script.open_calls.push_back(index);
  *out = fake_device(script.open_calls.size() - 1);
  return KVZ_STATUS_OK;
}
// With opened_reports {"X"} and open_calls {1, 1}, device 0 reports "X" and device 1, past the
// end, reports listed[1], the serial at the index its open call asked for.
kvz_status scripted_device_info(const kvz_device* device, kvz_device_info* out) {
  const std::size_t call = fake_device_index(device);
  put_serial(*out, call < script.opened_reports.size() ? script.opened_reports[call]
                                                       : script.listed.at(script.open_calls.at(call)));
  return KVZ_STATUS_OK;
}
void scripted_release(kvz_device* device) { script.released.push_back(fake_device_index(device)); }
// Every profile index answers the same depth kind and format.
kvz_status scripted_stream_profile(const kvz_device*, size_t, kvz_stream_profile* out) {
  out->kind = KVZ_STREAM_KIND_DEPTH;
  out->format = KVZ_PIXEL_FORMAT_DEPTH16_LE;
  return KVZ_STATUS_OK;
}
// The format is four bytes with a trailing space; flags = 1 is what the profile test reads back as
// compressed.
kvz_status scripted_native_profile(const kvz_device*, size_t, kvz_native_profile* out) {
  std::memcpy(out->native_format, "Y16 ", 4);
  // A description as long as the field fills it with no NUL, so the wrapper must copy by the
  // field's size.
  std::memcpy(out->native_description, script.native_description.data(),
              std::min(script.native_description.size(), sizeof out->native_description));
  out->flags = 1;
  return KVZ_STATUS_OK;
}
kvz_status scripted_intrinsics(const kvz_device*, size_t, kvz_intrinsics* out) {
  *out = script.intrinsics;
  return KVZ_STATUS_OK;
}
// Copies at most capacity - 1 bytes and writes nothing past them.
kvz_status scripted_info_text(kvz_device*, char* buffer, size_t capacity) {
  std::memcpy(buffer, script.info_text.data(), std::min(script.info_text.size(), capacity - 1));
  return KVZ_STATUS_OK;
}

// Starts from the real call table, so any entry not replaced below still reaches the real SDK.
SdkCalls scripted_calls() {
  SdkCalls calls = kvz_sdk_calls();
  calls.get_last_error = scripted_last_error;
  calls.context_get_device_count = scripted_count;
  calls.context_get_device_info = scripted_info;
  calls.context_open_device = scripted_open;
  calls.device_get_info = scripted_device_info;
  calls.device_release = scripted_release;
  calls.device_get_stream_profile = scripted_stream_profile;
  calls.device_get_native_profile = scripted_native_profile;
  calls.device_get_depth_intrinsics = scripted_intrinsics;
  calls.device_get_info_text = scripted_info_text;
  return calls;
}

// in_force_ is declared after calls_, so the table it takes is built first; the constructor body
// then resets the script.
class ScriptedSdk : public ::testing::Test {
 protected:
  ScriptedSdk() { script = Script{}; }
  SdkCalls calls_ = scripted_calls();
  ScopedSdkCalls in_force_{calls_};
};

// A status of OK is success; otherwise the last error text is used even when empty, only null
// falls back to the status number, and an invalid byte is replaced by the three-byte sequence
// shown.
TEST_F(ScriptedSdk, StatusTextIsTheLastErrorEvenWhenEmptyAndTheNumberOnlyWithoutOne) {
  EXPECT_TRUE(sdk_status_to_error(KVZ_STATUS_OK).has_value());
  script.last_error = "camera went away";
  EXPECT_EQ(sdk_status_to_error(KVZ_STATUS_IO_ERROR).error(), "camera went away");
  script.last_error = "";
  EXPECT_EQ(sdk_status_to_error(KVZ_STATUS_IO_ERROR).error(), "");
  script.last_error = nullptr;
  EXPECT_EQ(sdk_status_to_error(KVZ_STATUS_IO_ERROR).error(), "SDK status 6");
  script.last_error = "bad \xff byte";
  EXPECT_EQ(sdk_status_to_error(KVZ_STATUS_IO_ERROR).error(), "bad \xEF\xBF\xBD byte");
}

// The error names the array's full size, here 32 and 96 bytes.
TEST_F(ScriptedSdk, CStringStopsAtNulAndRefusesAFieldWithout) {
  char field[32] = "KVZ1";
  EXPECT_EQ(sdk_c_string(field).value(), "KVZ1");
  std::memset(field, 'A', sizeof field);
  EXPECT_EQ(sdk_c_string(field).error(), "SDK returned an unterminated 32-byte string");
  char model[96];
  std::memset(model, 'm', sizeof model);
  EXPECT_EQ(sdk_c_string(model).error(), "SDK returned an unterminated 96-byte string");
}

// The walk fails at the first unterminated serial instead of skipping it, so the matching second
// device is never opened.
TEST_F(ScriptedSdk, AnUnterminatedSerialEndsTheSearchThoughALaterDeviceMatches) {
  script.listed = {std::string(32, 'A'), "KVZ0123456789ABCDEF"};
  auto device = sdk_open_device_by_serial(fake_context(), "KVZ0123456789ABCDEF");
  EXPECT_EQ(device.error(), "SDK returned an unterminated 32-byte string");
  EXPECT_TRUE(script.open_calls.empty());
}

// Matching is exact: the lowercase serial at index 1 is passed over, and of the two equal serials
// only index 2 is opened. That open is the first call, so reset releases fake device 0. A shorter
// serial is not a prefix match.
TEST_F(ScriptedSdk, OpensTheFirstDeviceWithTheSerialByteForByte) {
  script.listed = {"KVZ0000000000000001", "kvz0000000000000002", "KVZ0000000000000002", "KVZ0000000000000002"};
  auto device = sdk_open_device_by_serial(fake_context(), "KVZ0000000000000002");
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(script.open_calls, (std::vector<std::size_t>{2}));
  device->reset();
  EXPECT_EQ(script.released, (std::vector<std::size_t>{0}));
  EXPECT_EQ(sdk_open_device_by_serial(fake_context(), "KVZ000000000000000").error(),
            "SDK device serial KVZ000000000000000 is not present");
}

// The first open of index 1 reports a different serial and is released as device 0; the second
// walk opens index 1 again as device 1, still wrong, so it too is released and the serial is
// reported missing.
TEST_F(ScriptedSdk, AListSwappedBetweenLookupAndOpenNeverOpensAnotherSerial) {
  script.listed = {"KVZ0000000000000001", "KVZ0000000000000002"};
  // Both walks find index 1, but by then another camera sits there.
  script.opened_reports = {"KVZ0000000000000000", "KVZ0000000000000000"};
  auto device = sdk_open_device_by_serial(fake_context(), "KVZ0000000000000002");
  EXPECT_EQ(device.error(), "SDK device serial KVZ0000000000000002 is not present");
  EXPECT_EQ(script.open_calls, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(script.released, (std::vector<std::size_t>{0, 1}));

  // A swap that has settled by the second walk opens the right camera.
  script = Script{};
  script.listed = {"KVZ0000000000000001", "KVZ0000000000000002"};
  script.opened_reports = {"KVZ0000000000000000"};
  device = sdk_open_device_by_serial(fake_context(), "KVZ0000000000000002");
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(script.released, (std::vector<std::size_t>{0}));
  device->reset();
}

// A count of zero gives no profiles; with two, each profile_index is its position and flag 1 reads
// as compressed.
TEST_F(ScriptedSdk, ProfilesCopyTheirTextsWithBounds) {
  EXPECT_TRUE(sdk_stream_profiles(fake_device(0), 0).value().empty());
  script.native_description = std::string(64, 'd');
  auto profiles = sdk_stream_profiles(fake_device(0), 2);
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[1].native_description, std::string(64, 'd'));
  EXPECT_EQ((*profiles)[1].native_format, "Y16 ");
  EXPECT_EQ((*profiles)[1].profile_index, 1u);
  EXPECT_TRUE((*profiles)[1].compressed);
}

// Zero, infinite, NaN or negative focal lengths and a zero width or height are refused, while a
// negative principal point cx is accepted and returned unchanged.
TEST_F(ScriptedSdk, IntrinsicsOutOfRangeAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t width, height;
    float fx, fy, cx;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{640, 400, 400, 400, 320, true},
                                         {640, 400, 400, 400, -12.5f, true},
                                         {640, 400, 0, 400, 320, false},
                                         {640, 400, 400, inf, 320, false},
                                         {640, 400, nan, 400, 320, false},
                                         {640, 400, 400, -1, 320, false},
                                         {0, 400, 400, 400, 320, false},
                                         {640, 0, 400, 400, 320, false}}) {
    script.intrinsics = kvz_intrinsics{.struct_size = 32,
                                       .abi_version = 1,
                                       .width = c.width,
                                       .height = c.height,
                                       .fx = c.fx,
                                       .fy = c.fy,
                                       .cx = c.cx,
                                       .cy = 200};
    auto read = sdk_profile_intrinsics(fake_device(0), 0);
    if (c.accepted) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->cx, c.cx);
    } else {
      EXPECT_EQ(read.error(), "SDK returned invalid intrinsics") << c.width << " " << c.fx << " " << c.fy;
    }
  }
}

// Text made only of whitespace is refused; any other text keeps its leading and trailing newlines.
TEST_F(ScriptedSdk, InfoTextMustNotBeBlankAndIsReturnedUntrimmed) {
  script.info_text = " \n\t\r\n ";
  EXPECT_EQ(sdk_device_info_text(fake_device(0)).error(), "the device returned empty device information");
  script.info_text = "\n\nfirmware_version=1.4.2\n\n";
  EXPECT_EQ(sdk_device_info_text(fake_device(0)).value(), "\n\nfirmware_version=1.4.2\n\n");
}

// Runs on the real call table: the NUL check fails before any SDK call, and a valid name is then
// read back from the SDK.
TEST(CaptureTransport, ANulInsideTheNameIsRefusedBeforeTheSdk) {
  EXPECT_EQ(set_capture_transport_sdk(std::string_view("u\0c", 3)).error(), "capture transport contains a NUL byte");
  EXPECT_TRUE(set_capture_transport_sdk("uvc").has_value());
  EXPECT_EQ(kvz_get_capture_transport(), KVZ_CAPTURE_TRANSPORT_UVC);
}

// The wrapper against the SDK itself on the simulated camera.
TEST(SdkWrapperOnSimulatedCamera, OpensListsAndReadsTheDefaultCamera) {
  // The camera is plugged in before the context is created so that the context lists it.
  kvz::sim::World world;
  world.plug_default_camera("KVZ00000000000000AA");
  {
    auto context = sdk_context_create();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ((*context)->epoch_share(), nullptr);
    auto device = sdk_open_device_by_serial((*context)->handle(), "KVZ00000000000000AA");
    ASSERT_TRUE(device.has_value()) << device.error();
    auto profiles = sdk_stream_profiles(device->get(), kvz_device_get_profile_count(device->get()));
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    ASSERT_FALSE(profiles->empty());
    EXPECT_EQ((*profiles)[0].kind, KVZ_STREAM_KIND_DEPTH);
    // The real SDK gives "Y16" with no trailing space, unlike the scripted fake.
    EXPECT_EQ((*profiles)[0].native_format, "Y16");
    auto intrinsics = sdk_profile_intrinsics(device->get(), 0);
    ASSERT_TRUE(intrinsics.has_value()) << intrinsics.error();
    EXPECT_EQ(intrinsics->fx, 400.0f);
    EXPECT_EQ(intrinsics->cx, 320.0f);
    EXPECT_EQ(sdk_open_device_by_serial((*context)->handle(), "KVZ00000000000000AB").error(),
              "SDK device serial KVZ00000000000000AB is not present");
  }
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

}  // namespace
}  // namespace camera_sdk
