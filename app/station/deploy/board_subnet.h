#pragma once
// Each board's USB network follows from its serial number: 10.a.b.0/24, the
// board at .1 and the host at .2.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace station::deploy {

struct SubnetOctets {
  int a = 0;
  int b = 0;  // always 1..254
};

// The a/b rule over the first two bytes of the uid line's SHA-512.
SubnetOctets subnet_octets_from_digest(std::uint8_t d0, std::uint8_t d1);

// "10.a.b" for a canonical serial (KVZ plus 16 hex digits), else the text
// "not a canonical device serial number: … (should be KVZ plus 16 hex characters)".
std::expected<std::string, std::string> derive_board_subnet(std::string_view serial);

}  // namespace station::deploy
