// Any bytes given as a configuration's text: reading never crashes and ends
// in a validated configuration or one error sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/station/config/config_reader.h"
#include "app/station/config/station_config.h"
#include "base/result.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text)) return 0;  // the file reader refuses these before parsing
  auto raw = station::parse_station_config_text(text, "fuzz.toml");
  if (!raw) {
    LQ_INVARIANT(!raw.error().text().empty());
    return 0;
  }
  auto config = station::validate_station_config(*raw, "fuzz.toml");
  if (!config) LQ_INVARIANT(!config.error().text().empty());
  return 0;
}
