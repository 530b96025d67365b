#pragma once
// An SDK call table for cases a camera cannot be made to show on demand:
// entries start as the kvz_ functions, a case replaces the few it needs.
// Entries are plain function pointers, so the cases' state is global and
// reset by each fixture.

#include <kvz/kvz.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/sdk/sdk_calls.h"

namespace camera_sdk::testing_sdk {

// Fake handles: addresses that are never dereferenced.
inline kvz_context* fake_context() {
  static char tag;
  return reinterpret_cast<kvz_context*>(&tag);
}
inline kvz_device* fake_device(std::size_t index) {
  static char tags[8];
  return reinterpret_cast<kvz_device*>(&tags[index]);
}
inline std::size_t fake_device_index(const kvz_device* device) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(device) -
                                  reinterpret_cast<const char*>(fake_device(0)));
}

// A serial field filled from `text`; exactly 32 bytes leaves no NUL.
inline void put_serial(kvz_device_info& info, const std::string& text) {
  std::memset(info.serial, 0, sizeof info.serial);
  std::memcpy(info.serial, text.data(), std::min(text.size(), sizeof info.serial));
}

}  // namespace camera_sdk::testing_sdk
