// The kvz_device_* file-service functions through a real enumeration of the
// simulated camera: argument checks in their order, the info text, the raw
// request's truncation and the service information record.
#include <algorithm>
#include <cstring>

#include "board_traffic.h"
#include "context/context.h"
#include "file_service_fixture.h"

namespace kvz::testing {
namespace {

// Deleter for the fixture's handle: it releases the opened device with kvz_device_release whenever
// the handle is reset or destroyed.
struct DeviceDeleter {
  void operator()(kvz_device* device) const { kvz_device_release(device); }
};

class FileServiceApiTest : public FileServiceTest {
protected:
  // The base set-up runs before the context is created. If either ASSERT fails, set-up stops early
  // and handle stays null.
  void SetUp() override {
    FileServiceTest::SetUp();
    kvz_context* context = nullptr;
    ASSERT_EQ(kvz_context_create(&context), KVZ_STATUS_OK) << kvz_get_last_error();
    kvz_device* opened = nullptr;
    ASSERT_EQ(kvz_context_open_device(context, 0, &opened), KVZ_STATUS_OK) << kvz_get_last_error();
    // The context is destroyed before the device is stored. Every test therefore works with a
    // device handle that outlives the context that enumerated it.
    kvz_context_destroy(context);
    handle.reset(opened);
  }
  // Resetting the handle first releases the device before the base teardown runs, so whatever that
  // teardown checks already sees the device gone.
  void TearDown() override {
    handle.reset();
    FileServiceTest::TearDown();
  }
  kvz_device* dev() { return handle.get(); }

  // Holds the device from kvz_context_open_device; it is null until SetUp finishes.
  std::unique_ptr<kvz_device, DeviceDeleter> handle;
};

// Every entry must be refused with its listed error text. The traffic counter is created before
// the calls and read after them, so a single USB transfer from any refused call fails the test.
TEST_F(FileServiceApiTest, ArgumentsAreRefusedBeforeAnyUsbTraffic) {
  const std::string upload_text = "upload arguments are invalid";
  const std::string request_text = "file service request arguments are invalid";
  const std::string download_text = "download arguments are invalid (only calibration can be downloaded)";
  const std::string info_text = "info text buffer is null or too small";
  const std::string path = write_file("package.bin", pattern(10));
  const char* p = path.c_str();
  char reply[8];
  char buffer[8];
  // 1 MiB plus one byte, which is 1048577 bytes. This is one byte over the limit that the test
  // name cites; the passing test below uses exactly 1048576.
  std::vector<std::uint8_t> payload((1u << 20) + 1);
  std::size_t length = 99;
  // small declares a struct_size one byte short of the record, and wrong_abi declares ABI version
  // 2. info is a valid record, used only with a null device, so only the device check can refuse
  // it.
  kvz_file_service_info small{sizeof(kvz_file_service_info) - 1, KVZ_ABI_VERSION};
  kvz_file_service_info wrong_abi{sizeof(kvz_file_service_info), 2};
  kvz_file_service_info info{sizeof(kvz_file_service_info), KVZ_ABI_VERSION};
  const std::string info_record_text = "file service info output is null, too small, or uses an unsupported ABI version";
  // The lambdas capture d by reference. Each call runs inside expect_all_refused, after traffic
  // began counting.
  kvz_device* d = dev();
  BoardTraffic traffic;
  expect_all_refused({
      {"info: null device", [&] { return kvz_device_get_file_service_info(nullptr, &info); }, 1, info_record_text},
      {"info: null record", [&] { return kvz_device_get_file_service_info(d, nullptr); }, 1, info_record_text},
      {"info: small record", [&] { return kvz_device_get_file_service_info(d, &small); }, 1, info_record_text},
      {"info: other ABI", [&] { return kvz_device_get_file_service_info(d, &wrong_abi); }, 1, info_record_text},
      {"upload: null device", [&] { return kvz_device_upload_file(nullptr, 2, p, 0, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: null path", [&] { return kvz_device_upload_file(d, 2, nullptr, 0, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: empty path", [&] { return kvz_device_upload_file(d, 2, "", 0, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: kind 0", [&] { return kvz_device_upload_file(d, 0, p, 0, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: kind 3", [&] { return kvz_device_upload_file(d, 3, p, 0, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: install 2", [&] { return kvz_device_upload_file(d, 1, p, 2, nullptr, nullptr, reply, 8); }, 1, upload_text},
      {"upload: null reply", [&] { return kvz_device_upload_file(d, 1, p, 0, nullptr, nullptr, nullptr, 8); }, 1, upload_text},
      {"request: null device", [&] { return kvz_device_file_service_request(nullptr, 8, nullptr, 0, nullptr, 0, &length); }, 1,
       request_text},
      {"request: null payload", [&] { return kvz_device_file_service_request(d, 8, nullptr, 1, nullptr, 0, &length); }, 1,
       request_text},
      {"request: payload above 1 MiB",
       [&] { return kvz_device_file_service_request(d, 8, payload.data(), payload.size(), nullptr, 0, &length); }, 1,
       request_text},
      {"request: null response", [&] { return kvz_device_file_service_request(d, 8, nullptr, 0, nullptr, 4, &length); }, 1,
       request_text},
      {"request: opcode beyond a byte",
       [&] { return kvz_device_file_service_request(d, 0x108, nullptr, 0, nullptr, 0, &length); }, 1, request_text},
      {"info text: null buffer", [&] { return kvz_device_get_info_text(d, nullptr, 8); }, 1, info_text},
      {"info text: capacity 0", [&] { return kvz_device_get_info_text(d, buffer, 0); }, 1, info_text},
      {"info text: capacity 1", [&] { return kvz_device_get_info_text(d, buffer, 1); }, 1, info_text},
      {"info text: null device", [&] { return kvz_device_get_info_text(nullptr, buffer, 8); }, 1, info_text},
      {"download: null device", [&] { return kvz_device_download_file(nullptr, 2, p, nullptr, nullptr, reply, 8); }, 1,
       download_text},
      {"download: kind 1", [&] { return kvz_device_download_file(d, 1, p, nullptr, nullptr, reply, 8); }, 1, download_text},
      {"download: empty path", [&] { return kvz_device_download_file(d, 2, "", nullptr, nullptr, reply, 8); }, 1,
       download_text},
      {"download: null reply", [&] { return kvz_device_download_file(d, 2, p, nullptr, nullptr, nullptr, 8); }, 1,
       download_text},
      {"fetch: null device", [&] { return kvz_device_fetch_calibration(nullptr, p, nullptr, nullptr); }, 1,
       "calibration fetch needs a device and a non-empty output path"},
      {"fetch: empty path", [&] { return kvz_device_fetch_calibration(d, "", nullptr, nullptr); }, 1,
       "calibration fetch needs a device and a non-empty output path"},
  });
  // Zero USB calls across all of the refusals above. Each argument check has to fire before the
  // call reaches the board.
  EXPECT_EQ(traffic.usb_calls(), 0u);
}

TEST_F(FileServiceApiTest, ServiceInformationKeepsTheCallersSize) {
  // The board is set to report 65536 as its chunk size, and the returned record must carry that
  // value back.
  knobs([](sim::BoardKnobs& k) { k.max_chunk_bytes = 65536; });
  struct {
    kvz_file_service_info info;
    std::uint8_t beyond[8];
  } larger{};
  // The declared size covers the record plus 8 extra bytes. The call must leave struct_size as
  // given, not shrink it to its own record size.
  larger.info.struct_size = sizeof larger;
  larger.info.abi_version = KVZ_ABI_VERSION;
  // The 0xAB sentinel bytes show that nothing was written past the kvz_file_service_info the
  // library knows.
  std::memset(larger.beyond, 0xAB, sizeof larger.beyond);
  ASSERT_EQ(kvz_device_get_file_service_info(dev(), &larger.info), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(larger.info.struct_size, sizeof larger);
  EXPECT_EQ(larger.info.max_chunk_bytes, 65536u);
  EXPECT_EQ(larger.beyond[0], 0xAB);
}

TEST_F(FileServiceApiTest, InfoTextAndTruncation) {
  char text[512];
  ASSERT_EQ(kvz_device_get_info_text(dev(), text, sizeof text), KVZ_STATUS_OK) << kvz_get_last_error();
  // rfind with position 0 checks for a prefix. The calibration_mtime value varies, so only the
  // text up to its key is compared.
  EXPECT_EQ(std::string(text).rfind("protocol=1\nfirmware_version=1.4.2\ncalibration_mtime=", 0), 0u) << text;

  // Two bytes leave room for one byte of reply: the reply does not fit.
  char two[2] = {'a', 'b'};
  EXPECT_TRUE(fails_with(kvz_device_get_info_text(dev(), two, 2), KVZ_STATUS_INVALID_ARGUMENT,
                         "response truncated: buffer too small"));
  // On truncation the buffer is not left holding a partial reply: its first byte becomes the
  // terminator.
  EXPECT_EQ(two[0], '\0');

  // A 600-byte reply into a 512-byte buffer: 512 copied, 600 reported. The
  // firmware version pads the board's text to that length.
  world.update(camera, [](sim::CameraConfig& c) { c.board.firmware_version = ""; });
  std::size_t base = 0;
  std::vector<std::uint8_t> response(1024);
  ASSERT_EQ(kvz_device_file_service_request(dev(), 8, nullptr, 0, response.data(), response.size(), &base), KVZ_STATUS_OK);
  world.update(camera, [&](sim::CameraConfig& c) { c.board.firmware_version = std::string(600 - base, 'f'); });
  std::size_t whole_length = 0;
  // The 1024-byte buffer holds the whole reply. Its contents become the reference for the
  // truncated copy below.
  ASSERT_EQ(kvz_device_file_service_request(dev(), 8, nullptr, 0, response.data(), response.size(), &whole_length),
            KVZ_STATUS_OK);
  ASSERT_EQ(whole_length, 600u);
  std::size_t length = 0;
  // The buffer is pre-filled with 0xEE so the comparison proves that all 512 bytes were
  // overwritten with the start of the full reply.
  std::vector<std::uint8_t> small(512, 0xEE);
  EXPECT_TRUE(fails_with(kvz_device_file_service_request(dev(), 8, nullptr, 0, small.data(), small.size(), &length),
                         KVZ_STATUS_INVALID_ARGUMENT, "response truncated: buffer too small"));
  // Even when the call fails, length reports the full reply size (600), not the 512 bytes copied.
  EXPECT_EQ(length, 600u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), response.begin()));
}

TEST_F(FileServiceApiTest, RawPayloadOfOneMebibytePassesTheCheck) {
  // Exactly 1048576 bytes is accepted by the argument check. The call reaches the board, which
  // then refuses opcode 0x42 (66 in the error text).
  std::vector<std::uint8_t> payload(1u << 20, 0x11);
  std::size_t length = 7;
  // The board does not know opcode 0x42 and says so.
  EXPECT_TRUE(fails_with(kvz_device_file_service_request(dev(), 0x42, payload.data(), payload.size(), nullptr, 0, &length),
                         KVZ_STATUS_PROTOCOL_ERROR, "device rejected the request: unknown opcode 66"));
  // The board refused the request, so the earlier 7 is overwritten with 0.
  EXPECT_EQ(length, 0u);
}

TEST_F(FileServiceApiTest, NetworkDeviceFallsBackToItsRecordedFacts) {
  // A device built by hand with the "network" backend. The info text comes only from its record
  // fields: protocol, firmware version and calibration mtime.
  kvz_device network;
  std::strcpy(network.record.info.backend, "network");
  network.record.firmware_version = "2.0.1";
  network.record.calibration_mtime = 1234;
  char text[128];
  ASSERT_EQ(kvz_device_get_info_text(&network, text, sizeof text), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_STREQ(text, "protocol=1\nfirmware_version=2.0.1\ncalibration_mtime=1234\n");
  // The full text is 57 characters plus a terminator, 58 bytes. That fits in 128 bytes but not in
  // 20, so this call must fail and blank the buffer.
  char small[20];
  EXPECT_TRUE(fails_with(kvz_device_get_info_text(&network, small, sizeof small), KVZ_STATUS_INVALID_ARGUMENT,
                         "info text buffer is too small for the network device facts"));
  EXPECT_EQ(small[0], '\0');
}

TEST_F(FileServiceApiTest, UploadAndDownloadThroughTheInterface) {
  const std::string path = write_file("calib.tar.gz", pattern(5000));
  char reply[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(kvz_device_upload_file(dev(), 2, path.c_str(), 0, nullptr, nullptr, reply, sizeof reply), KVZ_STATUS_OK)
      << kvz_get_last_error();
  // An upload's reply is cut to capacity minus one plus the terminator and still succeeds.
  // get_info_text and the raw request instead fail on truncation.
  EXPECT_STREQ(reply, "sto");  // "stored", cut to the buffer
  const std::string out = folder_ + "/archive.tar.gz";
  char message[64];
  ASSERT_EQ(kvz_device_download_file(dev(), 2, out.c_str(), nullptr, nullptr, message, sizeof message), KVZ_STATUS_OK)
      << kvz_get_last_error();
  EXPECT_STREQ(message, "sending calibration archive");
  // A failing upload leaves the reply empty.
  knobs([](sim::BoardKnobs& k) { k.status_for[1] = 2; });
  // Restoring the 'x' means the '\0' check below can only pass if the failed upload itself cleared
  // the reply.
  reply[0] = 'x';
  EXPECT_EQ(kvz_device_upload_file(dev(), 2, path.c_str(), 0, nullptr, nullptr, reply, sizeof reply), KVZ_STATUS_BUSY);
  EXPECT_EQ(reply[0], '\0');
}

}  // namespace
}  // namespace kvz::testing
