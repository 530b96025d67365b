// The conventions every interface function shares: last error, record
// headers, exception translation, names and version.
#include <barrier>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "abi/boundary.h"
#include "sdk/tests/kvz_test_support.h"

namespace kvz {
namespace {

using testing::fails_with;

// 600 bytes of text go in, and only the first 511 come back out.
TEST(LastError, KeepsTheFirst511BytesOfALongText) {
  const std::string text = std::string(300, 'a') + std::string(300, 'b');
  EXPECT_EQ(fail(KVZ_STATUS_IO_ERROR, text), KVZ_STATUS_IO_ERROR);
  const char* stored = kvz_get_last_error();
  EXPECT_EQ(std::strlen(stored), 511u);
  EXPECT_EQ(std::string(stored), text.substr(0, 511));
}

// A later call that succeeds must not clear or overwrite the stored failure text.
TEST(LastError, SurvivesASuccessfulCall) {
  uint16_t depth[4] = {};
  ASSERT_TRUE(fails_with(kvz_check_depth_buffer(nullptr, 4, 2, 2), KVZ_STATUS_INVALID_ARGUMENT,
                         "depth buffer does not match the declared geometry"));
  EXPECT_EQ(kvz_check_depth_buffer(depth, 4, 2, 2), KVZ_STATUS_OK);
  EXPECT_STREQ(kvz_get_last_error(), "depth buffer does not match the declared geometry");
}

TEST(LastError, EachThreadReadsItsOwnText) {
  std::barrier both_failed(2);
  std::string seen[2];
  auto fail_and_read = [&](int index) {
    uint64_t size = 0;
    const kvz_status status =
        index == 0 ? kvz_rgba8_buffer_size(0, 1, 4, &size) : kvz_check_depth_buffer(nullptr, 1, 1, 1);
    EXPECT_EQ(status, KVZ_STATUS_INVALID_ARGUMENT);
    // The barrier makes both threads fail before either reads; if the text were shared, one thread
    // would see the other's message.
    both_failed.arrive_and_wait();
    seen[index] = kvz_get_last_error();
  };
  std::thread first(fail_and_read, 0);
  std::thread second(fail_and_read, 1);
  first.join();
  second.join();
  EXPECT_EQ(seen[0], "invalid RGBA8 geometry or stride");
  EXPECT_EQ(seen[1], "depth buffer does not match the declared geometry");
}

TEST(Boundary, TurnsExceptionsIntoStatuses) {
  // A standard exception becomes INTERNAL_ERROR carrying its what() text, and a thrown int gets
  // the fixed unknown-exception text.
  EXPECT_TRUE(fails_with(at_boundary([]() -> kvz_status { throw std::runtime_error("device vanished"); }),
                         KVZ_STATUS_INTERNAL_ERROR, "device vanished"));
  EXPECT_TRUE(fails_with(at_boundary([]() -> kvz_status { throw 42; }), KVZ_STATUS_INTERNAL_ERROR,
                         kUnknownExceptionText));
  EXPECT_EQ(std::strlen(kUnknownExceptionText), 45u);

  // Loaders of files report a standard exception as malformed data and name
  // their operation for anything else.
  const BoundaryTexts loader{.standard_exception_status = KVZ_STATUS_PROTOCOL_ERROR,
                             .unknown_exception_text = "unknown error while loading"};
  // With these texts, a standard exception maps to PROTOCOL_ERROR, while a non-standard throw
  // still yields INTERNAL_ERROR, now with the loader's own text.
  EXPECT_TRUE(fails_with(at_boundary([]() -> kvz_status { throw std::invalid_argument("bad number"); }, loader),
                         KVZ_STATUS_PROTOCOL_ERROR, "bad number"));
  EXPECT_TRUE(fails_with(at_boundary([]() -> kvz_status { throw "text"; }, loader), KVZ_STATUS_INTERNAL_ERROR,
                         "unknown error while loading"));
  // A status returned normally passes through untouched.
  EXPECT_EQ(at_boundary([] { return KVZ_STATUS_BUSY; }), KVZ_STATUS_BUSY);
}

// A caller's record larger than ours: only our bytes are written and the
// caller's struct_size survives.
TEST(RecordHeader, LargerCallerRecordsKeepTheirSizeAndTail) {
  alignas(8) unsigned char storage[200];
  // The 0xAB fill lets the final loop detect any write past the SDK's own record size.
  std::memset(storage, 0xAB, sizeof storage);
  const kvz_abi_header header{200, KVZ_ABI_VERSION};
  std::memcpy(storage, &header, sizeof header);
  auto* caller = reinterpret_cast<kvz_device_info*>(storage);
  ASSERT_TRUE(header_ok(caller));

  // result_for hands back a record that is zero apart from the caller's header, which is why model
  // and usb_vendor_id read as zero.
  kvz_device_info result = result_for(caller);
  EXPECT_EQ(result.struct_size, 200u);
  EXPECT_EQ(result.abi_version, 1u);
  EXPECT_EQ(result.model[0], '\0');
  std::strcpy(result.serial, "KVZ0123456789ABCDEF");
  // The body's size is deliberately overwritten to show that copy_out restores the caller's 200.
  result.struct_size = 168;  // whatever the body did, the caller's size wins
  copy_out(caller, result);

  EXPECT_EQ(caller->struct_size, 200u);
  EXPECT_STREQ(caller->serial, "KVZ0123456789ABCDEF");
  EXPECT_EQ(caller->usb_vendor_id, 0u);
  for (size_t i = sizeof(kvz_device_info); i < sizeof storage; ++i) ASSERT_EQ(storage[i], 0xAB) << i;
}

TEST(RecordHeader, RefusesShortRecordsOtherVersionsAndNull) {
  struct Case {
    uint32_t struct_size, abi_version;
    bool passes;
  };
  for (const Case& c : {Case{168, 1, true}, Case{200, 1, true}, Case{167, 1, false}, Case{168, 2, false},
                        Case{168, 0, false}, Case{0xFFFFFFFF, 1, true}}) {
    kvz_device_info info{};
    info.struct_size = c.struct_size;
    info.abi_version = c.abi_version;
    EXPECT_EQ(header_ok(&info), c.passes) << c.struct_size << "/" << c.abi_version;
  }
  EXPECT_FALSE(header_ok(static_cast<const kvz_device_info*>(nullptr)));
}

TEST(Overlap, DetectsSharedBytesOnly) {
  unsigned char bytes[64] = {};
  // Ranges are half-open: sharing byte 15 overlaps, meeting at byte 16 does not, and a zero-length
  // range overlaps nothing.
  EXPECT_TRUE(ranges_overlap(bytes, 16, bytes, 16));
  EXPECT_TRUE(ranges_overlap(bytes, 16, bytes + 15, 16));
  EXPECT_TRUE(ranges_overlap(bytes + 15, 16, bytes, 16));
  EXPECT_FALSE(ranges_overlap(bytes, 16, bytes + 16, 16));
  EXPECT_FALSE(ranges_overlap(bytes + 16, 16, bytes, 16));
  EXPECT_FALSE(ranges_overlap(bytes, 0, bytes, 16));
}

TEST(LibraryInformation, VersionAndNames) {
  EXPECT_EQ(kvz_get_abi_version(), 1u);
  EXPECT_STREQ(kvz_get_version(), "0.1.0");
  const char* statuses[] = {"OK",       "INVALID_ARGUMENT", "NOT_FOUND",        "UNSUPPORTED",
                            "BUSY",     "TIMEOUT",          "IO_ERROR",         "PROTOCOL_ERROR",
                            "BUFFER_TOO_SMALL", "INTERNAL_ERROR"};
  // Names are indexed by status value 0 through 9; values outside each table's range, checked
  // below, all return "UNKNOWN".
  for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(kvz_status_name(i), statuses[i]);
  EXPECT_STREQ(kvz_stream_kind_name(1), "DEPTH");
  EXPECT_STREQ(kvz_stream_kind_name(4), "PSEUDO_COLOR");
  EXPECT_STREQ(kvz_pixel_format_name(1), "DEPTH16_LE");
  EXPECT_STREQ(kvz_pixel_format_name(6), "MJPEG_RGB");
  EXPECT_STREQ(kvz_control_transport_name(0), "UNAVAILABLE");
  EXPECT_STREQ(kvz_control_transport_name(2), "UVC_VENDOR");
  for (const char* unknown : {kvz_status_name(10), kvz_status_name(0xFFFFFFFF), kvz_stream_kind_name(0),
                              kvz_stream_kind_name(5), kvz_pixel_format_name(0), kvz_pixel_format_name(7),
                              kvz_control_transport_name(-1), kvz_control_transport_name(3)}) {
    EXPECT_STREQ(unknown, "UNKNOWN");
  }
}

TEST(LibraryInformation, ReleaseFunctionsAcceptNull) {
  // The test passes simply by not crashing on null handles.
  kvz_temporal_filter_reset(nullptr);
  kvz_temporal_filter_destroy(nullptr);
  kvz_point_cloud_filter_reset(nullptr);
  kvz_point_cloud_filter_destroy(nullptr);
}

}  // namespace
}  // namespace kvz
