#pragma once
// Every text that enters a record is valid UTF-8, so writing a reply can never
// fail on an odd file name or a device's bytes.

#include <string>

#include "base/utf8.h"

namespace shell {

// Keeps valid text as it is (no copy); replaces each invalid sequence with U+FFFD.
inline std::string record_text(std::string&& text) {
  if (base::is_valid_utf8(text)) return std::move(text);
  return base::sanitize_utf8(text);
}

}  // namespace shell
