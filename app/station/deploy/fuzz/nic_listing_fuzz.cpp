// Any bytes as `ip -j -d` output (address listing, a NUL, link listing):
// never a crash, never "lo", never a prefix above 32.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/station/deploy/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto split = bytes.find('\0');
  const auto addresses = bytes.substr(0, split);
  const auto links = split == std::string_view::npos ? std::string_view{} : bytes.substr(split + 1);
  for (const auto& nic : station::deploy::parse_host_nics(addresses, links)) {
    if (nic.name == "lo" || nic.name.empty()) std::abort();
    for (const auto& [address, prefix] : nic.addresses) {
      if (prefix > 32 || !station::deploy::is_ipv4_text(address)) std::abort();
    }
  }
  return 0;
}
