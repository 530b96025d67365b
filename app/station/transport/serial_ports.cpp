/*
 * Enumerates ttyACM and ttyUSB entries of a tty class directory, describes each from sysfs, and
 * renders a listing as JSON. list_serial_ports skips other names and ttys with no readable device
 * link, fills path, kind, USB ids, strings and driver for each port, then sorts by kind and path.
 * A directory that cannot be read yields an empty scan with a note instead of an error.
 */
#include "app/station/transport/serial_ports.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/station/transport/sysfs_attr.h"
#include "base/utf8.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// The USB device directory sits at most five levels above the tty's device.
constexpr int kUsbDirectoryTries = 6;

std::optional<SerialPortKind> kind_of(std::string_view name) {
  if (name.starts_with("ttyACM")) return SerialPortKind::UsbAcm;
  if (name.starts_with("ttyUSB")) return SerialPortKind::UsbSerial;
  return std::nullopt;
}

bool is_readable_symlink(const fs::path& link) {
  std::error_code error;
  (void)fs::read_symlink(link, error);
  return !error;
}

std::optional<fs::path> usb_device_directory(const fs::path& device_link) {
  // The path is extended with "..", not resolved: the kernel follows the
  // device link and climbs from where it points.
  fs::path directory = device_link;
  for (int i = 0; i < kUsbDirectoryTries; ++i) {
    // The directory itself is checked first and then one parent per try, so six tries cover it and
    // five parents; the first one with an idVendor attribute wins.
    if (read_sysfs_attr(directory / "idVendor")) return directory;
    directory /= "..";
  }
  return std::nullopt;
}

std::optional<std::string> driver_name(const fs::path& device_link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(device_link / "driver", error);
  if (error) return std::nullopt;
  // The last real component: "a/b/" names b.
  for (auto it = target.end(); it != target.begin();) {
    --it;
    const std::string part = it->string();
    if (part.empty() || part == ".") continue;
    // A target whose last real component is .. names no driver.
    if (part == "..") return std::nullopt;
    return base::sanitize_utf8(part);
  }
  return std::nullopt;
}

SerialPortInfo describe_port(const fs::path& device_link, std::string_view name, SerialPortKind kind) {
  SerialPortInfo info;
  // The path is built from the tty's name under /dev, not read from sysfs.
  info.path = fmt::format("{}/{}", "/dev", name);
  info.kind = kind;
  if (const auto usb = usb_device_directory(device_link)) {
    info.vendor_id = read_sysfs_hex_id(*usb / "idVendor");
    info.product_id = read_sysfs_hex_id(*usb / "idProduct");
    info.manufacturer = read_sysfs_attr(*usb / "manufacturer");
    info.product = read_sysfs_attr(*usb / "product");
    info.serial_number = read_sysfs_attr(*usb / "serial");
  }
  info.driver = driver_name(device_link);
  return info;
}

template <class T>
base::json::Value or_null(const std::optional<T>& value) {
  // Absent optionals become JSON null rather than omitted keys, so every port object carries the
  // same eight keys.
  return value ? base::json::Value(*value) : base::json::Value(nullptr);
}

}  // namespace

const char* serial_port_kind_name(SerialPortKind kind) {
  return kind == SerialPortKind::UsbAcm ? "usbAcm" : "usbSerial";
}

SerialPortScan list_serial_ports(const fs::path& class_directory) {
  SerialPortScan scan;
  auto names = scan_tty_dir(class_directory);
  if (!names) {
    // The note carries the sanitized directory and the error's text for display.
    scan.note = fmt::format("cannot read {} ({}): cannot enumerate serial ports; enter the path manually",
                            base::sanitize_utf8(class_directory.string()), names.error().text());
    return scan;
  }
  for (const std::string& name : *names) {
    const auto kind = kind_of(name);
    if (!kind) continue;
    const fs::path device_link = class_directory / name / "device";
    // A tty without hardware behind it has no device link.
    if (!is_readable_symlink(device_link)) continue;
    scan.ports.push_back(describe_port(device_link, name, *kind));
  }
  // Ports are ordered by kind's enum value, then by path, so repeated scans list them in the same
  // order.
  std::sort(scan.ports.begin(), scan.ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.path < b.path;
  });
  return scan;
}

// Keys are listed in alphabetical order within each object.
base::json::Value serial_ports_json(const SerialPortListing& listing) {
  base::json::Value ports = base::json::Value::array();
  for (const SerialPortInfo& port : listing.ports) {
    ports.push_back({
        {"driver", or_null(port.driver)},
        {"kind", serial_port_kind_name(port.kind)},
        {"manufacturer", or_null(port.manufacturer)},
        {"path", port.path},
        {"product", or_null(port.product)},
        {"productId", or_null(port.product_id)},
        {"serialNumber", or_null(port.serial_number)},
        {"vendorId", or_null(port.vendor_id)},
    });
  }
  base::json::Value baseline = nullptr;
  // A missing or non-finite baseline (NaN, infinity) is written as null, since JSON has no number
  // for those values.
  if (listing.config_baseline_mm && std::isfinite(*listing.config_baseline_mm)) baseline = *listing.config_baseline_mm;
  return base::json::Value{
      {"configBaselineMm", baseline},
      {"configPath", listing.config_path},
      {"currentPort", listing.current_port},
      {"note", or_null(listing.note)},
      {"ports", std::move(ports)},
  };
}

}  // namespace station
