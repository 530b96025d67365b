// Opening the file service (interface search, node, claim, stale-data
// drain) and the checks of one exchange, seen through the HELLO query.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <functional>

#include "file_service/engines.h"
#include "file_service_fixture.h"
#include "sys/os.h"

namespace kvz::testing {
namespace {

// Zeroes `info` before the call, so any field the call does not fill reads as zero.
kvz_status hello(const DeviceRecord& device, kvz_file_service_info& info) {
  info = {};
  return file_service_hello_info(device, info);
}

// One open or exchange failure: `arrange` sets up the fault, and `status` and `text` are what
// HELLO must then fail with.
struct FailureRow {
  std::string name;
  std::function<void(FileServiceTest&)> arrange;
  kvz_status status;
  std::string text;
};

class FileServiceSessionTest : public FileServiceTest {
public:
  // Each row starts from a freshly plugged default camera, so one row's fault never carries into
  // the next. Leaks are checked after every row, not only at teardown.
  void run(const std::vector<FailureRow>& rows) {
    for (const FailureRow& row : rows) {
      SCOPED_TRACE(row.name);
      world.unplug(camera);
      camera = world.plug(sim::default_camera());
      row.arrange(*this);
      kvz_file_service_info info;
      EXPECT_TRUE(fails_with(hello(device(), info), row.status, row.text));
      EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
    }
  }
};

// The n-th transfer in one direction fails with `error`; the first IN
// transfer of a session is the drain's.
std::function<int(bool, std::uint64_t)> fail_transfer(bool in, std::uint64_t index, int error) {
  // Returns `error` only for the transfer whose direction and per-direction index both match, and
  // 0 for every other transfer. For example, (true, 0, EBUSY) fails the drain read, while (true,
  // 1, ENODEV) fails the second IN transfer, the HELLO reply.
  return [=](bool is_in, std::uint64_t i) { return is_in == in && i == index ? error : 0; };
}

TEST_F(FileServiceSessionTest, HelloFillsTheServiceInformation) {
  knobs([](sim::BoardKnobs& k) { k.max_chunk_bytes = 65536; });
  kvz_file_service_info info;
  ASSERT_EQ(hello(device(), info), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(info.max_chunk_bytes, 65536u);
}

TEST_F(FileServiceSessionTest, StaleResponsesAreDrainedAtOpen) {
  // Stale transfers are set through a replug because they exist only at plug-in. HELLO still
  // returns the default chunk size, so none of the five stale responses was taken as its answer.
  replug([](sim::CameraConfig& c) { c.board.stale_transfers = 5; });
  kvz_file_service_info info;
  ASSERT_EQ(hello(device(), info), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(info.max_chunk_bytes, sim::BoardKnobs{}.max_chunk_bytes);
}

TEST_F(FileServiceSessionTest, OpenFailures) {
  const std::string no_service =
      "device exposes no USB file-service interface (firmware too old, or FunctionFS missing in its kernel)";
  const std::string busy_drain = "file-service stale response drain exceeded its bounded budget";
  // The interface rows show that a missing interface and one with only an IN endpoint are reported
  // alike. A non-numeric class attribute surfaces the text of the exception thrown by std::stoul.
  // A board still sending after 5'000'000'000 ns (5 s) and a drain read answered with EBUSY both
  // exhaust the drain budget.
  run({
      {"interface absent", [](auto& t) { t.replug([](sim::CameraConfig& c) { c.sysfs.file_service_interface = false; }); },
       KVZ_STATUS_UNSUPPORTED, no_service},
      {"only an IN endpoint",
       [](auto& t) { t.replug([](sim::CameraConfig& c) { c.sysfs.file_service_in_endpoint_only = true; }); },
       KVZ_STATUS_UNSUPPORTED, no_service},
      {"class attribute not a number",
       [](auto& t) { t.replug([](sim::CameraConfig& c) { c.sysfs.empty_attributes.insert("8/bInterfaceClass"); }); },
       KVZ_STATUS_INTERNAL_ERROR, "stoul"},
      {"board keeps sending", [](auto& t) { t.replug([](sim::CameraConfig& c) { c.board.keeps_sending_ns = 5'000'000'000; }); },
       KVZ_STATUS_BUSY, busy_drain},
      {"drain read busy", [](auto& t) { t.knobs([](sim::BoardKnobs& k) { k.bulk_error = fail_transfer(true, 0, EBUSY); }); },
       KVZ_STATUS_BUSY, busy_drain},
      {"drain read fails", [](auto& t) { t.knobs([](sim::BoardKnobs& k) { k.bulk_error = fail_transfer(true, 0, EPROTO); }); },
       KVZ_STATUS_IO_ERROR, "file-service stale response drain failed: Protocol error"},
  });
}

// A record with no USB device path fails before any node is opened.
TEST_F(FileServiceSessionTest, NoUsbIdentity) {
  kvz_file_service_info info;
  EXPECT_TRUE(fails_with(hello(DeviceRecord{}, info), KVZ_STATUS_UNSUPPORTED, "USB physical device identity is unavailable"));
}

TEST_F(FileServiceSessionTest, NodeThatCannotBeOpened) {
  // EACCES on open comes back as its strerror text after the node's path.
  world.update(camera, [](sim::CameraConfig& c) { c.control.open_error = EACCES; });
  kvz_file_service_info info;
  EXPECT_TRUE(fails_with(hello(device(), info), KVZ_STATUS_IO_ERROR,
                         "cannot open " + world.usb_node(camera) + ": Permission denied"));
}

TEST_F(FileServiceSessionTest, InterfaceHeldByAnotherSessionIsBusy) {
  // A second descriptor claims interface 8 directly, so the SDK's own claim meets EBUSY. Closing
  // that descriptor releases the claim, and the next HELLO succeeds.
  const int holder = sys::os().open(world.usb_node(camera).c_str(), O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  unsigned number = 8;
  ASSERT_EQ(sys::os().ioctl(holder, USBDEVFS_CLAIMINTERFACE, &number), 0);
  kvz_file_service_info info;
  EXPECT_TRUE(fails_with(hello(device(), info), KVZ_STATUS_BUSY,
                         "cannot claim the file-service interface: Device or resource busy"));
  sys::os().close(holder);
  EXPECT_EQ(hello(device(), info), KVZ_STATUS_OK) << kvz_get_last_error();
}

TEST_F(FileServiceSessionTest, ExchangeFailures) {
  const std::string malformed = "device returned a malformed file-service response";
  const std::string truncated = "device returned a truncated file-service response";
  // Wraps a knob change as a row's arrange step.
  const auto board = [](std::function<void(sim::BoardKnobs&)> change) {
    return [change](FileServiceTest& t) { t.knobs(change); };
  };
  // The bulk read fault uses IN index 1 because IN index 0 is the drain. The header rows (magic,
  // version, opcode, sequence) all give the malformed text, while the payload length rows give the
  // truncated text.
  std::vector<FailureRow> rows = {
      {"bulk write", board([](auto& k) { k.bulk_error = fail_transfer(false, 0, EIO); }), KVZ_STATUS_IO_ERROR,
       "bulk write failed: Input/output error"},
      {"bulk read", board([](auto& k) { k.bulk_error = fail_transfer(true, 1, ENODEV); }), KVZ_STATUS_IO_ERROR,
       "bulk read failed: No such device"},
      {"magic", board([](auto& k) { k.reply_bad_magic = true; }), KVZ_STATUS_PROTOCOL_ERROR, malformed},
      {"version", board([](auto& k) { k.reply_bad_version = true; }), KVZ_STATUS_PROTOCOL_ERROR, malformed},
      {"opcode without reply bit", board([](auto& k) { k.reply_bad_opcode = true; }), KVZ_STATUS_PROTOCOL_ERROR, malformed},
      {"other sequence", board([](auto& k) { k.reply_bad_sequence = true; }), KVZ_STATUS_PROTOCOL_ERROR, malformed},
      {"payload under 100", board([](auto& k) { k.reply_payload_under_100 = true; }), KVZ_STATUS_PROTOCOL_ERROR, truncated},
      {"payload beyond the transfer", board([](auto& k) { k.reply_payload_beyond_received = true; }),
       KVZ_STATUS_PROTOCOL_ERROR, truncated},
      {"short HELLO data", board([](auto& k) { k.short_hello = true; }), KVZ_STATUS_PROTOCOL_ERROR,
       "HELLO response too short"},
  };
  // Every device status with its host status and prefix, ahead of the
  // device's own message.
  const std::vector<std::tuple<std::uint32_t, kvz_status, std::string>> statuses = {
      {1, KVZ_STATUS_PROTOCOL_ERROR, "device rejected the request: "},
      {2, KVZ_STATUS_BUSY, "device is busy: "},
      {3, KVZ_STATUS_IO_ERROR, "device I/O error: "},
      {4, KVZ_STATUS_INVALID_ARGUMENT, "device verification failed: "},
      {5, KVZ_STATUS_INTERNAL_ERROR, "device install failed: "},
      {77, KVZ_STATUS_PROTOCOL_ERROR, "device returned an unknown status: "},
  };
  for (const auto& [device_status, status, prefix] : statuses) {
    rows.push_back({"device status " + std::to_string(device_status),
                    board([s = device_status](auto& k) { k.status_for[1] = s; }), status, prefix + "file service ready"});
  }
  run(rows);
}

TEST_F(FileServiceSessionTest, DeviceMessageIsCopiedAsBoundedText) {
  // A message filling all 96 bytes has no NUL; format directives in it are
  // only characters.
  const std::string message = "%s%n%x" + std::string(120, 'm');
  knobs([&](sim::BoardKnobs& k) {
    k.status_for[1] = 1;
    k.message_override = message;
  });
  kvz_file_service_info info;
  EXPECT_TRUE(fails_with(hello(device(), info), KVZ_STATUS_PROTOCOL_ERROR,
                         "device rejected the request: " + message.substr(0, 96)));
}

}  // namespace
}  // namespace kvz::testing
