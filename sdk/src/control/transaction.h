// Vendor-control transactions over the Linux USB device filesystem: one
// control transfer per direction, the per-camera session around them, stall
// retries for sends, and the device status mapped to a kvz_status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "enumeration/device_record.h"
#include "kvz/kvz.h"

namespace kvz {

enum class ControlDirection { host_to_device, device_to_host };

struct TransferContext {
  const ProfileRecord* profile = nullptr;  // its interface number addresses the request
  std::int64_t deadline_ns = 0;            // steady clock; 0: none
  int fd = -1;                             // the open USB device node
};

// One USBDEVFS_CONTROL: bytes moved, or -1 with errno.
long vendor_control_transfer(const TransferContext& context, ControlDirection direction, std::uint8_t* buffer,
                             std::size_t length);

// strerror's text for an error number.
std::string system_error_text(int error_number);

// The texts of one way of opening the camera's USB node: the probe calls it
// calibration control, the settings device control.
struct UsbNodeTexts {
  const char* no_identity;
  const char* no_bus_address;
  const char* cannot_open_prefix;
};
inline constexpr UsbNodeTexts kCalibrationControlTexts{
    "USB physical device identity is unavailable for calibration control",
    "cannot resolve the USB bus address for calibration control", "cannot open calibration control "};
inline constexpr UsbNodeTexts kDeviceControlTexts{"USB physical device identity is unavailable for device control",
                                                  "cannot resolve USB bus address for device control",
                                                  "cannot open device control "};

// Opens "/dev/bus/usb/BBB/DDD" of the camera read-write; on failure sets the
// last error and returns -1 with `*status` set.
int open_usb_control_node(const std::string& usb_device_path, const UsbNodeTexts& texts, kvz_status* status);
void close_usb_control_node(int fd);

// The device status of a reply as a kvz_status, with its last-error text.
kvz_status map_device_status(std::uint16_t device_status, const char* name);

// A write (or chunked-read) transaction: sends type `message_type` with the
// payload, reads the reply (at most 60 bytes) into `reply`.
kvz_status vendor_control_write(const ProfileRecord& profile, std::uint32_t parameter, const char* name,
                                std::uint16_t message_type, const std::uint8_t* payload, std::size_t payload_length,
                                std::uint8_t (&reply)[60], std::int64_t deadline_ns);
// A read transaction (type 3, no payload, no deadline).
kvz_status vendor_control_read(const ProfileRecord& profile, std::uint32_t parameter, const char* name,
                               std::uint8_t (&reply)[60]);

// The probe's GET: one attempt, no stall retry; the node is open and the
// session held by the caller. Reply length, or -1 with `*error_number`.
long vendor_control_probe_get(const TransferContext& context, std::uint32_t parameter, std::uint8_t (&reply)[60],
                              int* error_number);

}  // namespace kvz
