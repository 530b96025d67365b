// The serial-port listing over a fake sysfs tty class tree built like the
// kernel's: class entries are symbolic links into a device tree, and each
// tty's "device" link points at its USB interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/station/transport/serial_ports.h"
#include "app/station/transport/sysfs_attr.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// Binary mode writes the bytes exactly as given, with no newline translation; each call truncates
// the file, so a test can rewrite the same attribute again and again.
void write_text(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

// The defaults describe an Arduino-like cdc_acm port with its hardware link in place; a test
// overrides only the field it is probing.
struct FakePort {
  std::string name;
  // With 0 the tty's device directory is the USB directory "1-1" itself; with 2 it is
  // 1-1/1-1:1.0/1-1:1.1, two levels below idVendor.
  int usb_levels_up = 1;  // where idVendor sits above the tty's device directory
  std::string vendor = "2341\n";
  // An empty driver creates no driver link at all.
  std::string driver = "cdc_acm";
  // False leaves the tty with no "device" link, like a tty that has no hardware behind it.
  bool device_link = true;
};

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and counter keep parallel test processes, and successive tests in one process, out
    // of each other's trees. The remove_all clears a tree left behind by an earlier run that had
    // the same pid.
    root = fs::temp_directory_path() / fmt::format("lq-fake-sysfs-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root / "class/tty");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path class_dir() const { return root / "class/tty"; }

  // Each port gets its own devices/<name> subtree, so no two ports share attribute files. The
  // attributes are written only in the USB directory, usb_levels_up levels above the device
  // directory where the tty lives.
  void add(const FakePort& port) {
    const fs::path usb = root / "devices" / port.name / "pci0" / "usb1" / "1-1";
    fs::path device = usb;
    for (int i = 0; i < port.usb_levels_up; ++i) device /= fmt::format("1-1:1.{}", i);
    fs::create_directories(device / "tty" / port.name);
    write_text(usb / "idVendor", port.vendor);
    write_text(usb / "idProduct", "0043\n");
    write_text(usb / "manufacturer", "Arduino (www.arduino.cc)\n");
    write_text(usb / "product", "  Kelmor controller \n");
    write_text(usb / "serial", "\xC2\xA0" "A1B2\n");  // no-break space trimmed too
    if (!port.driver.empty()) {
      // Ports with the same driver share one driver directory; create_directories accepts one that
      // already exists.
      fs::create_directories(root / "bus/usb/drivers" / port.driver);
      fs::create_directory_symlink(root / "bus/usb/drivers" / port.driver, device / "driver");
    }
    // The class entry is a relative link, as in the kernel, so the scanner has to resolve it
    // against the class directory and not against the working directory.
    fs::create_directory_symlink(fs::relative(device / "tty" / port.name, class_dir()), class_dir() / port.name);
    // Resolved from tty/<name>, "../.." leads back to the device directory, the one that holds the
    // driver link.
    if (port.device_link) fs::create_directory_symlink("../..", device / "tty" / port.name / "device");
  }

  // This counter is shared by every FakeSysfs test in the process.
  static inline int counter = 0;
  fs::path root;
};

std::vector<std::string> paths_of(const SerialPortScan& scan) {
  std::vector<std::string> out;
  for (const auto& port : scan.ports) out.push_back(port.path);
  return out;
}

// ttyS0 and ttyacm0 have full USB trees and a driver, yet they are left out, so ports are chosen
// by name prefix, case-sensitively. The order is byte order: "ttyACM10" comes before "ttyACM2"
// because '1' < '2', and the bare "ttyACM" comes first as a prefix of the others.
TEST_F(FakeSysfs, ListsAcmAndUsbPortsSortedByKindThenPathBytes) {
  for (const char* name : {"ttyUSB0", "ttyACM2", "ttyACM10", "ttyACM0", "ttyACM", "ttyS0", "ttyacm0"}) {
    add({.name = name, .driver = std::string(name).starts_with("ttyUSB") ? "ch341" : "cdc_acm"});
  }
  // This port is not in the expected list, so a tty with no device link is skipped.
  add({.name = "ttyUSB1", .device_link = false});  // a tty with no hardware behind it
  const SerialPortScan scan = list_serial_ports(class_dir());
  EXPECT_FALSE(scan.note);
  EXPECT_EQ(paths_of(scan), (std::vector<std::string>{"/dev/ttyACM", "/dev/ttyACM0", "/dev/ttyACM10", "/dev/ttyACM2",
                                                      "/dev/ttyUSB0"}));
  // Index 1 is /dev/ttyACM0 in the sorted order.
  const SerialPortInfo& acm = scan.ports[1];
  EXPECT_EQ(acm.kind, SerialPortKind::UsbAcm);
  // The attribute text "2341\n" is read as hex, giving 0x2341.
  EXPECT_EQ(acm.vendor_id, 0x2341);
  EXPECT_EQ(acm.product_id, 0x0043);
  EXPECT_EQ(acm.manufacturer, "Arduino (www.arduino.cc)");
  EXPECT_EQ(acm.product, "Kelmor controller");
  EXPECT_EQ(acm.serial_number, "A1B2");
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(scan.ports[4].kind, SerialPortKind::UsbSerial);
  EXPECT_EQ(scan.ports[4].driver, "ch341");
}

// Attributes are found from the device directory itself (level 0) up through five parents, but not
// at six. Even at six the port is still listed, and its driver is still found, because the driver
// link sits in the device directory.
TEST_F(FakeSysfs, UsbAttributesAreFoundUpToFiveLevelsAboveTheDevice) {
  add({.name = "ttyACM0", .usb_levels_up = 0});
  add({.name = "ttyACM5", .usb_levels_up = 5});
  add({.name = "ttyACM6", .usb_levels_up = 6});
  const SerialPortScan scan = list_serial_ports(class_dir());
  ASSERT_EQ(scan.ports.size(), 3u);
  EXPECT_EQ(scan.ports[0].vendor_id, 0x2341);
  EXPECT_EQ(scan.ports[1].vendor_id, 0x2341);
  EXPECT_EQ(scan.ports[1].serial_number, "A1B2");
  const SerialPortInfo& too_deep = scan.ports[2];
  EXPECT_EQ(too_deep.path, "/dev/ttyACM6");
  EXPECT_FALSE(too_deep.vendor_id);
  EXPECT_FALSE(too_deep.product_id);
  EXPECT_FALSE(too_deep.manufacturer);
  EXPECT_FALSE(too_deep.product);
  EXPECT_FALSE(too_deep.serial_number);
  EXPECT_EQ(too_deep.driver, "cdc_acm") << "the driver does not depend on the climb";
}

// Both hex and decimal readings fit "ff"→255 and "FFFF"→0xFFFF. "ffff0" is rejected because it
// exceeds 16 bits, while "0000ff" is accepted because leading zeros don't count. A "0x" prefix, a
// sign of '-', a lone '+', inner spaces and non-hex digits are all rejected. Surrounding
// whitespace is trimmed first.
TEST_F(FakeSysfs, VendorIdForms) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> id;
  };
  const Case cases[] = {{"ff\n", 255},   {"0xff", std::nullopt}, {"ffff0", std::nullopt}, {"FFFF", 0xFFFF},
                        {"+1a", 0x1a},   {"+", std::nullopt},    {"-1", std::nullopt},    {" 2341 \n", 0x2341},
                        {"", std::nullopt}, {"12g", std::nullopt}, {"0000ff", 255},        {"1 2", std::nullopt}};
  for (const Case& c : cases) {
    write_text(root / "idVendor", c.text);
    EXPECT_EQ(read_sysfs_hex_id(root / "idVendor"), c.id) << c.text;
  }
  // A file that cannot be read yields no id rather than an error.
  EXPECT_FALSE(read_sysfs_hex_id(root / "missing"));
  write_text(root / "bad", "ab\xFF");
  // Bytes that are not valid UTF-8 make the whole attribute absent.
  EXPECT_FALSE(read_sysfs_attr(root / "bad")) << "not UTF-8";
  write_text(root / "blank", " \n\t");
  // An attribute holding only whitespace counts as absent.
  EXPECT_FALSE(read_sysfs_attr(root / "blank"));
  write_text(root / "wide", "\xE3\x80\x80Kelmor\xE2\x80\xA8");
  // The multi-byte sequences on either side are trimmed, like the leading sequence in the fake
  // serial number, so trimming is not limited to ASCII whitespace.
  EXPECT_EQ(read_sysfs_attr(root / "wide"), "Kelmor");
}

// A scan that finds no candidates returns an empty list with no note. A class directory that
// cannot be read also returns an empty list, but with a note naming the path, the OS error text
// and the advice to enter the path by hand.
TEST_F(FakeSysfs, NoCandidatesAndAnUnreadableDirectory) {
  add({.name = "ttyS0"});
  const SerialPortScan none = list_serial_ports(class_dir());
  EXPECT_TRUE(none.ports.empty());
  EXPECT_FALSE(none.note);
  const SerialPortScan missing = list_serial_ports(root / "nope");
  EXPECT_TRUE(missing.ports.empty());
  EXPECT_EQ(missing.note, fmt::format("cannot read {} (No such file or directory (os error 2)): cannot enumerate "
                                      "serial ports; enter the path manually",
                                      (root / "nope").string()));
}

// Keys come out in byte order, so "configBaselineMm" precedes "configPath" because 'B' < 'P'.
// Absent optionals become null rather than being dropped, 60.0 keeps its ".0", and vendorId 0x2341
// is written as 9025.
TEST(SerialPortsJson, KeysInByteOrderAndTheBaselineInShortestForm) {
  SerialPortListing listing;
  listing.config_path = "/etc/station.toml";
  listing.current_port = "/dev/ttyACM0";
  listing.config_baseline_mm = 60.0;
  listing.ports.push_back({.path = "/dev/ttyACM0", .kind = SerialPortKind::UsbAcm, .vendor_id = 0x2341,
                           .product_id = 67, .manufacturer = "Arduino", .driver = "cdc_acm"});
  // A port with only path and kind set shows every other field as null.
  listing.ports.push_back({.path = "/dev/ttyUSB0", .kind = SerialPortKind::UsbSerial});
  EXPECT_EQ(base::json::dump_compact(serial_ports_json(listing)),
            R"({"configBaselineMm":60.0,"configPath":"/etc/station.toml","currentPort":"/dev/ttyACM0","note":null,)"
            R"("ports":[{"driver":"cdc_acm","kind":"usbAcm","manufacturer":"Arduino","path":"/dev/ttyACM0",)"
            R"("product":null,"productId":67,"serialNumber":null,"vendorId":9025},)"
            R"({"driver":null,"kind":"usbSerial","manufacturer":null,"path":"/dev/ttyUSB0","product":null,)"
            R"("productId":null,"serialNumber":null,"vendorId":null}]})");
  listing.config_baseline_mm = 62.5;
  listing.ports.clear();
  listing.note = "cannot read x";
  EXPECT_EQ(base::json::dump_compact(serial_ports_json(listing)),
            R"({"configBaselineMm":62.5,"configPath":"/etc/station.toml","currentPort":"/dev/ttyACM0",)"
            R"("note":"cannot read x","ports":[]})");
  // NaN has no JSON form, so it is written as null, just like an unset baseline.
  listing.config_baseline_mm = std::nan("");
  EXPECT_TRUE(serial_ports_json(listing)["configBaselineMm"].is_null());
  listing.config_baseline_mm.reset();
  EXPECT_TRUE(serial_ports_json(listing)["configBaselineMm"].is_null());
}

}  // namespace
}  // namespace station
