/*
 * Turns device records into the page's JSON array, one object per record in input order, with keys
 * inserted in a fixed order.
 */
#include "app/shell/device_inventory.h"

namespace shell {

base::json::Ordered devices_json_value(const std::vector<DeviceRecord>& devices) {
  base::json::Ordered out = base::json::Ordered::array();
  for (const DeviceRecord& device : devices) {
    base::json::Ordered record;
    record["id"] = device.id;
    record["serial"] = device.serial;
    record["model"] = device.model;
    record["usbIdentity"] = device.usb_identity;
    // An unknown firmware is written as null.
    record["firmware"] = device.firmware ? base::json::Ordered(*device.firmware) : base::json::Ordered(nullptr);
    // Every listed record is reported as "available", whatever the record holds.
    record["state"] = "available";
    record["backend"] = device.backend;
    record["controlTransport"] = device.control_transport;
    record["depthFilterControlAvailable"] = device.depth_filter_control_available;
    out.push_back(std::move(record));
  }
  return out;
}

std::string devices_json(const std::vector<DeviceRecord>& devices) {
  return base::json::dump_compact(devices_json_value(devices));
}

}  // namespace shell
