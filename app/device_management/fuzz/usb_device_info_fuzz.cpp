// The board's information text is the device's own: whatever it says, the
// parser answers a DeviceInfoReply the strict reader accepts, with exactly
// its two keys.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/device_management/usb_device_facts.h"
#include "base/json.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The SDK wrapper hands over valid UTF-8; the parser must cope either way.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& text : {std::string(bytes), base::sanitize_utf8(bytes)}) {
    const auto facts = devices::parse_usb_device_info(text);
    if (facts.calibration_mtime == std::uint64_t{0}) std::abort();
    if (facts.firmware_version && facts.firmware_version->empty()) std::abort();
    const auto parsed = base::json::parse_strict(base::json::dump_compact(devices::device_info_reply(facts)));
    if (!parsed || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("firmwareVersion") ||
        !parsed->contains("calibrationMtime")) {
      std::abort();
    }
  }
  return 0;
}
