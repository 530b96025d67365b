#pragma once
// The host's USB serial ports, found in the sysfs tty class directory and
// described from the adapters' USB attributes. Nothing here opens a port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace station {

inline constexpr const char* kTtyClassDirectory = "/sys/class/tty";

enum class SerialPortKind { UsbAcm, UsbSerial };

struct SerialPortInfo {
  std::string path;  // "/dev/ttyACM0"
  SerialPortKind kind = SerialPortKind::UsbAcm;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::string> driver;

  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

struct SerialPortScan {
  std::vector<SerialPortInfo> ports;
  std::optional<std::string> note;  // set only when the directory could not be read
};

struct SerialPortListing {
  std::string config_path;
  std::string current_port;  // empty when there is none
  std::optional<double> config_baseline_mm;
  std::vector<SerialPortInfo> ports;
  std::optional<std::string> note;
};

// Every ttyACM* and ttyUSB* entry with a hardware device behind it, sorted
// by kind and then by path bytes. Never fails: an unreadable directory gives
// no ports and a note.
SerialPortScan list_serial_ports(const std::filesystem::path& class_directory);

const char* serial_port_kind_name(SerialPortKind kind);

// The listing's JSON object (keys in byte order at every level).
base::json::Value serial_ports_json(const SerialPortListing& listing);

}  // namespace station
