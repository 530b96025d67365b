/*
 * Computes a file's SHA-256 as lower-case hex by streaming it through OpenSSL's EVP digest in 1
 * MiB pieces. The open does not follow a final symlink, is non-blocking so opening a FIFO returns
 * at once, and anything that fstat does not report as a regular file is refused. Each failure
 * returns an OsError naming the failing step and the path.
 */
#include "app/station/deploy/sha256_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/unique_fd.h"

namespace station::deploy {
namespace {

constexpr std::size_t kPieceBytes = 1u << 20;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<std::string, base::OsError> sha256_file_hex(const std::filesystem::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(base::last_os_error("open " + path.string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(base::last_os_error("stat " + path.string()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(base::OsError{EINVAL, "read " + path.string() + " (not a regular file)"});

  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(base::OsError{ENOMEM, "sha256 " + path.string()});
  std::vector<unsigned char> piece(kPieceBytes);
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
    if (got < 0) {
      // An interrupted read is retried with the same buffer; any other read error ends the digest.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("read " + path.string()));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  // SHA-256 yields 32 bytes, so the result is 64 hex characters, two per byte.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace station::deploy
