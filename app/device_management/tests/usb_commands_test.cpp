// The USB information query and uploads: the information parser as a table,
// then the three commands through the dispatcher on the simulated camera and
// its file-service board, with a channel that records the progress messages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/device_management/sdk_devices.h"
#include "app/device_management/usb_device_info.h"
#include "app/device_management/usb_upload.h"
#include "app/sdk/sdk_calls.h"
#include "app/shell/tests/dispatch_harness.h"
#include "sim/file_service_holder.h"
#include "sim/world.h"

namespace devices {
namespace {

namespace fs = std::filesystem;
using shell::testing_dispatch::Harness;
using shell::testing_dispatch::only_reply;
using shell::testing_dispatch::Replies;

// Serial of the simulated camera: the default camera answers queries for it, and the camera built
// in the file-service test is given it explicitly.
constexpr std::string_view kUsbSerial = "KVZ0123456789ABCDEF";

// Runs the whole text path, parsing and then reply building, and compacts the JSON so each table
// row compares against one exact string.
std::string info_json(std::string_view text) {
  return base::json::dump_compact(device_info_reply(parse_usb_device_info(text)));
}

TEST(UsbDeviceInfoText, KeysAndValuesAreTrimmedAndTheLastReadableValueCounts) {
  struct Case {
    std::string_view text;
    std::string_view reply;
  };
  const Case cases[] = {
      {"firmware_version=1.4.2\ncalibration_mtime=42\n", R"({"firmwareVersion":"1.4.2","calibrationMtime":42})"},
      {"calibration_mtime=+42", R"({"firmwareVersion":null,"calibrationMtime":42})"},
      {"  calibration_mtime  =  42 \r\n", R"({"firmwareVersion":null,"calibrationMtime":42})"},
      {"calibration_mtime=18446744073709551615", R"({"firmwareVersion":null,"calibrationMtime":18446744073709551615})"},
      {"calibration_mtime=0", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=+", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=-1", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=4x", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=++4", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"calibration_mtime=18446744073709551616", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      // A later value replaces an earlier one, an unreadable one clears it.
      {"calibration_mtime=7\ncalibration_mtime=9", R"({"firmwareVersion":null,"calibrationMtime":9})"},
      {"calibration_mtime=7\ncalibration_mtime=x", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      {"firmware_version=1.0\nfirmware_version=2.0", R"({"firmwareVersion":"2.0","calibrationMtime":null})"},
      // An empty version keeps the earlier one, or none.
      {"firmware_version=1.0\nfirmware_version=  ", R"({"firmwareVersion":"1.0","calibrationMtime":null})"},
      {"firmware_version=", R"({"firmwareVersion":null,"calibrationMtime":null})"},
      // Lines without "=" and other keys are skipped; the value keeps later "=".
      {"firmware_version 3\nprotocol=1\nfirmware_version=a=b", R"({"firmwareVersion":"a=b","calibrationMtime":null})"},
      {"", R"({"firmwareVersion":null,"calibrationMtime":null})"},
  };
  // Each row is checked on its own, and a failing row prints its input text after the mismatch.
  for (const Case& c : cases) EXPECT_EQ(info_json(c.text), c.reply) << c.text;
}

// The commands through the dispatcher. The process's own SDK context is
// absent on purpose: these commands make their own.
class UsbCommandsOnSimulatedCamera : public ::testing::Test {
 protected:
  // Every test starts with SDK-backed devices on a native state that has no shared SDK context,
  // and with an empty package folder.
  UsbCommandsOnSimulatedCamera() {
    use_devices(std::make_shared<SdkDevices>());
    fs::create_directories(folder_);
  }
  // Removes the package folder through the error_code overload, so a failed delete does not throw
  // out of the destructor.
  ~UsbCommandsOnSimulatedCamera() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Drops the native state, and any device objects it holds, before asking the simulated world for
  // leaks, so handles still owned by the harness are not counted.
  void TearDown() override {
    harness_.states->native.reset();
    EXPECT_TRUE(world_.leaks().empty()) << world_.leaks().text();
  }
  // Rebuilds the harness's native state around the given device side. The constructor passes
  // SdkDevices, and the throwing test swaps in its own side afterwards.
  void use_devices(std::shared_ptr<shell::DeviceOps> devices) {
    harness_.states->native = shell::make_native_state(
        shell::SdkApartmentReport{.sdk_error = "no SDK here", .context = nullptr, .monitor_warning = {}},
        harness_.epoch, shell::testing_sides::sessionless_parts({.devices = std::move(devices)}));
  }
  // Deterministic bytes whose value depends on each index, so the test can regenerate the exact
  // package later and compare it byte for byte with the file the board stored.
  static std::vector<std::uint8_t> package_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    return bytes;
  }
  // Writes the package into the per-test folder and returns its full path for the command
  // arguments.
  std::string write_package(const std::string& name, std::size_t size) {
    const std::string path = folder_ + "/" + name;
    const auto bytes = package_bytes(size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // One argument object fits both upload commands, because the same path is given as packagePath
  // and calibrationPackage. onProgress names channel 1, where the harness records progress
  // messages.
  static std::string upload_args(std::string_view serial, std::string_view path) {
    base::json::Value args = {{"serial", serial}, {"packagePath", path}, {"calibrationPackage", path},
                              {"onProgress", {{"__channel", 1}}}};
    return args.dump();
  }
  // Changes the board knobs of camera_, so a camera must already be plugged. Uploads that follow
  // see the new knobs.
  void set_board(const std::function<void(kvz::sim::BoardKnobs&)>& change) {
    world_.update(camera_, [&](kvz::sim::CameraConfig& config) { change(config.board); });
  }

  kvz::sim::World world_;
  kvz::sim::CameraId camera_;
  Harness harness_;
  // The process id in the name keeps two test processes running at once from sharing, or deleting,
  // each other's folder.
  std::string folder_ = (fs::temp_directory_path() / ("lq-usb-" + std::to_string(::getpid()))).string();
};

TEST_F(UsbCommandsOnSimulatedCamera, InformationRoundTripsOverTheBoard) {
  // The default camera answers for kUsbSerial. An unknown serial and an empty one both fail at the
  // lookup, and the empty one shows as a double space in the text.
  camera_ = world_.plug_default_camera();
  EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":"KVZ0123456789ABCDEF"})"),
            R"(json {"firmwareVersion":"1.4.2","calibrationMtime":1767225600})");
  EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":"KVZ999"})"),
            R"(reject "no device with serial number KVZ999 found: SDK device serial KVZ999 is not present")");
  EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":""})"),
            R"(reject "no device with serial number  found: SDK device serial  is not present")");
}

// The query waits out another user holding the file service for a moment
// (a recording's calibration snapshot, say) and reports one that keeps it.
TEST_F(UsbCommandsOnSimulatedCamera, InformationWaitsOutAShortHoldOfTheFileServiceButNotALongOne) {
  using namespace std::chrono_literals;
  camera_ = world_.plug_default_camera();
  // A hold released after 300ms is waited out and the query answers normally. A hold that is never
  // released makes the query fail as busy.
  const std::pair<std::optional<std::chrono::milliseconds>, std::string_view> cases[] = {
      {300ms, R"(json {"firmwareVersion":"1.4.2","calibrationMtime":1767225600})"},
      {std::nullopt,
       R"(reject "failed to read device info: cannot claim the file-service interface: Device or resource busy")"},
  };
  for (const auto& [let_go_after, reply] : cases) {
    SCOPED_TRACE(reply);
    // A fresh holder in each case claims the camera's file-service interface before the query is
    // sent.
    kvz::sim::FileServiceHolder holder(world_.usb_node(camera_));
    ASSERT_TRUE(holder.holding());
    // Only the first case schedules the release; the second keeps the interface for the whole
    // query.
    if (let_go_after) holder.let_go_after(*let_go_after);
    EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":"KVZ0123456789ABCDEF"})"), reply);
  }
}

// Paths a camera cannot be made to take on demand, through a call table
// that wraps the SDK's own functions.
kvz::sim::World* g_world = nullptr;
// The replacement calls below are captureless lambdas, so they reach the world and the camera
// through these globals. The test sets them at its start and clears the world pointer at its end.
kvz::sim::CameraId g_camera;

TEST_F(UsbCommandsOnSimulatedCamera, InformationFailuresAnswerTheirTexts) {
  camera_ = world_.plug_default_camera();
  g_world = &world_;
  g_camera = camera_;
  {
    camera_sdk::SdkCalls failing_refresh = camera_sdk::kvz_sdk_calls();
    // Every refresh fails, and the text from get_last_error is what follows the session's refresh
    // prefix in the reply.
    failing_refresh.context_refresh = [](kvz_context*) -> kvz_status { return KVZ_STATUS_IO_ERROR; };
    failing_refresh.get_last_error = [] { return "the bus went away"; };
    // Installs the changed table for this block, so only this query sees the failing refresh.
    camera_sdk::ScopedSdkCalls scoped(failing_refresh);
    EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":"KVZ0123456789ABCDEF"})"),
              R"(reject "failed to refresh USB devices: the bus went away")");
  }
  {
    camera_sdk::SdkCalls unplug_before_open = camera_sdk::kvz_sdk_calls();
    // Opens only after unplugging the camera and refreshing the list, so the index found by serial
    // no longer names it.
    unplug_before_open.context_open_device = [](kvz_context* context, size_t index, kvz_device** out) -> kvz_status {
      // The camera goes, and the SDK's monitor swaps the list, between the
      // lookup by serial and the open.
      g_world->unplug(g_camera);
      if (const kvz_status status = kvz_context_refresh(context); status != KVZ_STATUS_OK) return status;
      return kvz_context_open_device(context, index, out);
    };
    camera_sdk::ScopedSdkCalls scoped(unplug_before_open);
    // Only the prefix is fixed, because the rest of the text comes from the SDK's open failure.
    const std::string reply = only_reply(harness_, "query_device_info", R"({"serial":"KVZ0123456789ABCDEF"})");
    EXPECT_TRUE(reply.starts_with(R"(reject "no device with serial number KVZ0123456789ABCDEF found: )")) << reply;
  }
  // Cleared so that no later test reaches this test's world through the global.
  g_world = nullptr;
}

TEST_F(UsbCommandsOnSimulatedCamera, UploadRelaysEveryChunkBeforeTheBoardsAnswer) {
  camera_ = world_.plug_default_camera();
  set_board([](kvz::sim::BoardKnobs& board) {
    // One-mebibyte chunks give one progress message per mebibyte, and the throughput sets how long
    // the simulated transfer takes.
    board.max_chunk_bytes = 1 << 20;
    board.throughput_bytes_per_s = 40'000'000;
  });
  const std::size_t total = 5 << 20;
  const std::string path = write_package("fw.tar.gz", total);
  Replies replies;
  // The call only dispatches. The answer arrives later on Replies, so the test waits for exactly
  // one.
  ASSERT_TRUE(harness_.call("upload_firmware_usb", upload_args(kUsbSerial, path), replies));
  const auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(shell::testing_dispatch::describe(answers[0].reply), R"(json "installed; service restarting")");
  // The answer comes from a thread other than the test's, so the upload ran off the caller's
  // thread.
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());

  std::vector<std::string> expected;
  // 5 MiB sent in 1 MiB chunks gives sent values of 0, 1, 2, 3, 4 and 5 MiB, each of 5 MiB total:
  // six messages.
  for (std::size_t sent = 0; sent <= total; sent += 1 << 20) {
    expected.push_back(R"({"sentBytes":)" + std::to_string(sent) + R"(,"totalBytes":)" + std::to_string(total) + "}");
  }
  std::vector<std::string> seen;
  for (const auto& message : replies.messages()) {
    seen.push_back(message.json);
    // answers_before counts the answers already given when a message arrived, so zero means every
    // progress message came before the answer.
    EXPECT_EQ(message.answers_before, 0u) << message.json;
    EXPECT_NE(message.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(seen, expected);

  // File kind 1 is the firmware slot, and its contents must equal the regenerated package.
  const auto stored = world_.stored_file(camera_, 1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == package_bytes(total));
}

TEST_F(UsbCommandsOnSimulatedCamera, BothKindsInstallAndTheBoardsWordsBecomeTheAnswer) {
  camera_ = world_.plug_default_camera();
  const std::string path = write_package("calib.tar.gz", 3000);
  struct Case {
    std::string_view command;
    std::string message;  // the board's, replacing every reply's
    std::uint8_t kind;
    std::string_view reply;
  };
  // An empty override leaves the board's own reply. A blank one trims to nothing and gives the
  // fixed sentence naming the kind. Any other text is trimmed and becomes the answer, and an
  // invalid trailing byte is replaced rather than passed on.
  const Case cases[] = {
      {"upload_calibration_usb", "", 2, R"(json "installed; service restarting")"},
      {"upload_firmware_usb", "   \t ", 1, R"(json "Uploaded firmware package; the device is restarting its service")"},
      {"upload_calibration_usb", " \n", 2,
       R"(json "Uploaded calibration package; the device is restarting its service")"},
      {"upload_firmware_usb", "word\n", 1, R"(json "word")"},
      {"upload_firmware_usb", "caf\xc3\xa9 \xff", 1, "json \"caf\xc3\xa9 \xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // Each case sets the board's reply before its upload, and the same 3000-byte package is sent
    // every time.
    set_board([&](kvz::sim::BoardKnobs& board) { board.message_override = c.message; });
    EXPECT_EQ(only_reply(harness_, std::string(c.command), upload_args(kUsbSerial, path)), c.reply) << c.command;
    // value_or turns a missing file into size 0, so a kind that stored nothing fails the
    // comparison instead of throwing.
    EXPECT_EQ(world_.stored_file(camera_, c.kind).value_or(std::vector<std::uint8_t>()).size(), 3000u);
  }
}

TEST_F(UsbCommandsOnSimulatedCamera, PackagesAndSerialsAreRefusedWithTheirTexts) {
  camera_ = world_.plug_default_camera();
  const std::string good = write_package("pkg.tar.gz", 100);
  const std::string tgz = write_package("pkg.tgz", 100);
  const std::string dir = folder_ + "/x.tar.gz";
  fs::create_directories(dir);
  // Each row fails a different check. The blank serial is refused before the missing path is
  // looked at. Then come the .tgz name, a directory named like a package, a path ending in a
  // slash, a path with a NUL, and an unknown serial that fails only at the lookup.
  struct Case {
    std::string_view command;
    std::string serial;
    std::string path;
    std::string reply;
  };
  // The NUL row's explicit length keeps the NUL. The part before it is a real file and the part
  // after it ends in .tar.gz, so the path passes the file checks and is stopped only at the send.
  const Case cases[] = {
      {"upload_firmware_usb", " \t ", folder_ + "/missing.tgz",
       R"(reject "USB update requires a device serial number: connect a Lumiquart R7X2 first")"},
      {"upload_firmware_usb", std::string(kUsbSerial), tgz,
       R"(reject "USB OTA firmware package only accepts .tar.gz packages, got: pkg.tgz")"},
      {"upload_calibration_usb", std::string(kUsbSerial), dir,
       R"(reject "USB calibration package does not exist or is not a regular file: )" + dir + "\""},
      {"upload_calibration_usb", std::string(kUsbSerial), folder_ + "/",
       R"(reject "USB calibration package does not exist or is not a regular file: )" + folder_ + "/\""},
      {"upload_firmware_usb", std::string(kUsbSerial), good + std::string("\0/other.tar.gz", 14),
       R"(reject "USB update failed: upload package path contains a NUL byte")"},
      {"upload_firmware_usb", "KVZ999", good,
       R"(reject "no device with serial number KVZ999 found: SDK device serial KVZ999 is not present")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(only_reply(harness_, std::string(c.command), upload_args(c.serial, c.path)), c.reply) << c.path;
  }
  // No refused request stores a file in either slot.
  EXPECT_FALSE(world_.stored_file(camera_, 1).has_value());
  EXPECT_FALSE(world_.stored_file(camera_, 2).has_value());
}

TEST_F(UsbCommandsOnSimulatedCamera, APackageGoneBeforeTheRecheckIsRefused) {
  camera_ = world_.plug_default_camera();
  const std::string path = write_package("gone.tar.gz", 100);
  // Calls the upload function directly with a hook that deletes the file after the first checks,
  // so only the recheck before the session can catch it.
  const auto reply = usb_upload_package(kUsbSerial, path, UsbUploadKind::firmware, {}, [&] { fs::remove(path); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "the USB update package does not exist or is not a regular file: " + path);
}

TEST_F(UsbCommandsOnSimulatedCamera, ACameraWithoutTheFileServiceSaysSo) {
  kvz::sim::CameraConfig config = kvz::sim::default_camera(std::string(kUsbSerial));
  // The camera is plugged without its file-service interface, so the session opens but the send
  // cannot claim the interface.
  config.sysfs.file_service_interface = false;
  camera_ = world_.plug(config);
  const std::string path = write_package("fw.tar.gz", 100);
  const std::string reply = only_reply(harness_, "upload_firmware_usb", upload_args(kUsbSerial, path));
  // The tail is the SDK's own text, so the test checks only the prefix and the interface's name.
  EXPECT_TRUE(reply.starts_with(R"(reject "USB update failed: )")) << reply;
  EXPECT_NE(reply.find("file-service interface"), std::string::npos) << reply;
}

TEST_F(UsbCommandsOnSimulatedCamera, ASecondUploadToTheSameCameraFindsItBusy) {
  camera_ = world_.plug_default_camera();
  set_board([](kvz::sim::BoardKnobs& board) {
    // Quarter-mebibyte chunks at a low throughput keep the 4 MiB upload running while the second
    // command is sent.
    board.max_chunk_bytes = 1 << 18;
    board.throughput_bytes_per_s = 8'000'000;
  });
  const std::string path = write_package("big.tar.gz", 4 << 20);
  Replies first;
  ASSERT_TRUE(harness_.call("upload_firmware_usb", upload_args(kUsbSerial, path), first));
  ASSERT_GE(first.wait_for_messages(2).size(), 2u);  // past BEGIN: the interface is claimed
  // A calibration upload to the same camera cannot claim the interface that the first upload still
  // holds.
  const std::string second = only_reply(harness_, "upload_calibration_usb", upload_args(kUsbSerial, path));
  EXPECT_TRUE(second.starts_with(R"(reject "USB update failed: cannot claim the file-service interface: )")) << second;
  // The first upload is not disturbed and still answers with the board's reply.
  const auto answers = first.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(shell::testing_dispatch::describe(answers[0].reply), R"(json "installed; service restarting")");
}

// A device side whose every USB body throws.
class ThrowingDevices final : public shell::testing_sides::NoDevices {
 public:
  // Every USB method throws, and set_capture_transport is the only method that succeeds.
  std::expected<shell::DeviceInventory, shell::CommandError> inventory(shell::NativeState&, bool) override {
    throw std::logic_error("not here");
  }
  std::expected<void, std::string> set_capture_transport(std::string_view) override { return {}; }
  std::expected<base::json::Ordered, std::string> usb_device_info(std::string_view) override {
    throw std::runtime_error("info exploded");
  }
  std::expected<std::string, std::string> usb_upload(std::string_view, std::string_view, shell::UsbUploadKind kind,
                                                     const shell::ProgressSink&) override {
    // Firmware throws a standard exception and calibration throws a plain int, so the tests cover
    // both the what() text and the unknown-exception text.
    if (kind == shell::UsbUploadKind::firmware) throw std::runtime_error("firmware exploded");
    throw 7;
  }
};

TEST_F(UsbCommandsOnSimulatedCamera, ABodyThatThrowsAnswersItsCommandsTaskText) {
  use_devices(std::make_shared<ThrowingDevices>());
  // Each command's reply names its own task, followed by the exception text, or by "unknown
  // exception" for a non-standard throw.
  EXPECT_EQ(only_reply(harness_, "query_device_info", R"({"serial":"x"})"),
            R"(reject "USB device info thread failed: info exploded")");
  EXPECT_EQ(only_reply(harness_, "upload_firmware_usb", upload_args("x", "y")),
            R"(reject "USB OTA thread failed: firmware exploded")");
  EXPECT_EQ(only_reply(harness_, "upload_calibration_usb", upload_args("x", "y")),
            R"(reject "USB calibration thread failed: unknown exception")");
}

}  // namespace
}  // namespace devices
