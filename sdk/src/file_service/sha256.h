// SHA-256 computed incrementally (OpenSSL's implementation).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kvz::file_service {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
  Sha256();  // throws std::bad_alloc when OpenSSL cannot make its context
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kvz::file_service
