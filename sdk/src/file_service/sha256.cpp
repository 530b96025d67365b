/*
 * Wraps an OpenSSL EVP SHA-256 context behind a private Context. The constructor creates and
 * initialises the context or throws bad_alloc, update feeds bytes in any number of calls, and
 * finish writes the 32-byte digest. The destructor frees the context.
 */
#include "file_service/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

namespace kvz::file_service {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    // The context is freed here because a throwing constructor never runs the destructor.
    EVP_MD_CTX_free(context_->md);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->md); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // SHA-256 cannot fail on bytes; a failure here is OpenSSL broken.
  if (!bytes.empty() && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned length = 0;
  // The digest must be exactly 32 bytes; anything else aborts.
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  return digest;
}

}  // namespace kvz::file_service
