// A simulated camera on the virtual clock, the device record the engines
// take, a temporary folder, and the leak report checked at teardown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "enumeration/device_record.h"
#include "kvz_test_support.h"
#include "sim/world.h"
#include "temp_folder.h"

namespace kvz::testing {

// Every progress call, in order.
struct ProgressLog {
  // Pairs of (done, total) in the order the callback was called, so a test can check both the
  // count and the last report.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Static with the callback signature, so it can be passed as a plain function pointer; `user`
  // must point at a ProgressLog.
  static void record(std::uint64_t done, std::uint64_t total, void* user) {
    static_cast<ProgressLog*>(user)->calls.emplace_back(done, total);
  }
};

// Gives each test a freshly plugged default camera in a simulated world, and fails the test if
// that world reports leaks when it ends.
class FileServiceTest : public TempFolderTest {
public:
  void SetUp() override {
    TempFolderTest::SetUp();
    camera = world.plug(sim::default_camera());
  }
  void TearDown() override {
    // The leak check runs before the folder is removed, so it sees the world as the test left it.
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
    TempFolderTest::TearDown();
  }

  // Replugs the camera with a changed configuration (sysfs shape, stale
  // data at plug-in).
  void replug(const std::function<void(sim::CameraConfig&)>& change) {
    // The camera is unplugged first so the changed configuration is what the next plug-in sees;
    // settings such as stale data at plug-in only take effect through this path.
    world.unplug(camera);
    world.update(camera, change);
    world.plug(camera);
  }
  void knobs(const std::function<void(sim::BoardKnobs&)>& change) {
    // Changes only the board knobs of the camera already plugged in, with no replug.
    world.update(camera, [&](sim::CameraConfig& config) { change(config.board); });
  }
  DeviceRecord device() const {
    // Only the USB device path is set; every other field of the record keeps its default.
    DeviceRecord record;
    record.usb_device_path = world.usb_device_dir(camera);
    return record;
  }
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string path = folder_ + "/" + name;
    // Truncates any earlier file of that name; an empty vector leaves a zero-length file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Adding i/251 breaks the 256-byte period of i*7: byte 0 is 0 but byte 256 is 1792+1 = 1793,
    // which is 1 mod 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
  }
  static std::string read_text(const std::string& path) {
    std::string text;
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      char block[4096];
      for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
      std::fclose(file);
    }
    return text;
  }

  sim::World world{{.virtual_clock = true}};
  sim::CameraId camera;
};

}  // namespace kvz::testing
