// Any bytes as the board's sha256sum output: never a crash, every digest 64
// lower-case hexadecimal characters, every name free of "/". The "*" of
// binary mode is stripped before the folder, as sha256sum puts it before
// the whole path, so a name may still start with "*" after its folder is
// dropped ("dir/*f" gives "*f"); no file the deployer stages is named so.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/station/deploy/deploy_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, digest] : station::deploy::parse_sha256sum_output(bytes)) {
    if (digest.size() != 64 || name.find('/') != std::string_view::npos) std::abort();
    for (const char c : digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
  }
  return 0;
}
