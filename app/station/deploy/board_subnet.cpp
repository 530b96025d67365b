/*
 * Turns a device serial into the board's USB subnet prefix. The serial is checked and its hex part
 * lower-cased, so upper- and lower-case serials give the same subnet. That hex is put into a uid
 * line, the line is hashed with SHA-512 through OpenSSL's EVP interface, and
 * subnet_octets_from_digest maps the first two digest bytes to the second and third octets.
 */
#include "app/station/deploy/board_subnet.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/station/deploy/discovery.h"
#include "base/result.h"

namespace station::deploy {

SubnetOctets subnet_octets_from_digest(std::uint8_t d0, std::uint8_t d1) {
  // b is d1 moved up by one, so it is never 0; a d1 of 254 or 255 gives 255, which the return
  // turns into 254. Example: d0 = 18, d1 = 52 gives b0 = 53, a = 18, so "10.18.53".
  const int b0 = d1 < 255 ? d1 + 1 : 255;
  int a = d0;
  if (d0 == b0) {
    // The two octets may not be equal; move a up, and never onto 255.
    a = (d0 + 1) % 256;
    if (a == 255) a = 253;
  } else if (d0 == 255) {
    a = 253;
  }
  return {a, b0 == 255 ? 254 : b0};
}

std::expected<std::string, std::string> derive_board_subnet(std::string_view serial) {
  const std::string trimmed = trim_text(serial);
  if (!is_canonical_serial(trimmed))
    return std::unexpected(
        fmt::format("not a canonical device serial number: {} (should be KVZ plus 16 hex characters)", trimmed));
  // Drops the "KVZ" prefix, leaving the 16 hex digits.
  std::string hex = trimmed.substr(3);
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string uid_line = "ax_uid: 0x" + hex + "\n";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only the first two of the digest's bytes are used below.
  const bool ok = EVP_Digest(uid_line.data(), uid_line.size(), digest.data(), &length, EVP_sha512(), nullptr) == 1;
  LQ_INVARIANT(ok && length == 64);
  const auto octets = subnet_octets_from_digest(digest[0], digest[1]);
  return fmt::format("10.{}.{}", octets.a, octets.b);
}

}  // namespace station::deploy
