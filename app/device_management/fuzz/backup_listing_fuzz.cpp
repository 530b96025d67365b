// Any listing output gives a JSON array the strict reader accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/device_management/board_calibration.h"
#include "base/json.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The runner hands the parser valid UTF-8; the writer must cope either way.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& text : {std::string(bytes), base::sanitize_utf8(bytes)}) {
    const auto json = device_management::backup_listing_json(device_management::parse_backup_listing(text));
    const auto parsed = base::json::parse_strict(json);
    if (!parsed || !parsed->is_array()) std::abort();
  }
  return 0;
}
