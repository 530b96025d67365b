// Any bytes as the board's sha256sum output: never a crash, every digest
// 64 lower-case characters, every name free of "/" and leading "*".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/station/deploy/deploy_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, digest] : station::deploy::parse_sha256sum_output(bytes)) {
    if (digest.size() != 64 || name.find('/') != std::string_view::npos || name.starts_with('*')) std::abort();
    for (const char c : digest) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
