// Upload: digest the local file, then BEGIN, CHUNKs and COMMIT. The file is
// read twice rather than held in memory; the board checks the bytes it
// stored against the digest sent in BEGIN.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "abi/boundary.h"
#include "sys/wire_bytes.h"
#include "file_service/engines.h"
#include "file_service/hello.h"
#include "file_service/sha256.h"

namespace kvz {
namespace {

using namespace file_service;

// The digest pass reads the file in 1 MiB blocks, so memory use does not grow with the file size.
constexpr std::size_t kDigestBlock = 1u << 20;
// This caps the chunk size: a stated size of 0 or above 1 MiB uses 1 MiB.
constexpr std::uint32_t kLargestChunk = 1u << 20;
// The 112-byte description holds the kind at offset 0, the size at 8, the digest at 16 to 47, and
// the name at 48 to 111.
constexpr std::size_t kDescriptionBytes = 112;
constexpr std::size_t kNameBytes = 64;

kvz_status short_read() { return fail(KVZ_STATUS_IO_ERROR, "short read from the local file"); }

// The digest of the file's first `size` bytes; the file is rewound after.
std::optional<Sha256Digest> digest_of(LocalFile& file, std::uint64_t size) {
  Sha256 sha;
  std::vector<std::uint8_t> block(kDigestBlock);
  for (std::uint64_t done = 0; done < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    const auto got = file.read_fully(std::span(block).first(want));
    // Every block must come back full; a file that ended early since its size was taken gives no
    // digest.
    if (!got || *got != want) return std::nullopt;
    sha.update(std::span(block).first(want));
    done += want;
  }
  // The rewind lets the chunk loop read the same bytes again from the start.
  if (!file.rewind()) return std::nullopt;
  return sha.finish();
}

std::array<std::uint8_t, kDescriptionBytes> describe_upload(std::uint8_t kind, std::uint32_t size,
                                                            const Sha256Digest& digest, const std::string& path) {
  std::array<std::uint8_t, kDescriptionBytes> description{};
  description[0] = kind;
  store_u32(&description[8], size);
  std::memcpy(&description[16], digest.data(), digest.size());
  const std::size_t slash = path.rfind('/');
  // Only the part after the last slash is sent; for example, "/tmp/pkg.bin" gives "pkg.bin", and a
  // path ending in a slash gives an empty name.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // At most 63 bytes are copied into the zero-filled array, so the name always ends in a NUL.
  std::memcpy(&description[48], name.data(), std::min(name.size(), kNameBytes - 1));
  return description;
}

}  // namespace

kvz_status file_service_upload(const DeviceRecord& device, std::uint8_t kind, const std::string& path, bool install,
                               kvz_progress_callback progress, void* user, char* message, std::size_t message_size) {
  std::optional<LocalFile> file = LocalFile::open_regular(path);
  if (!file) return fail(KVZ_STATUS_INVALID_ARGUMENT, "cannot open " + path);
  const std::uint64_t size = file->size();
  // The size is checked before the digest pass and before any session opens.
  if (size == 0 || size > kMaxFileBytes) return fail(KVZ_STATUS_INVALID_ARGUMENT, "file is empty or larger than 256 MiB");
  const std::optional<Sha256Digest> digest = digest_of(*file, size);
  if (!digest) return short_read();

  kvz_status status = KVZ_STATUS_OK;
  const std::unique_ptr<FileServiceSession> session = FileServiceSession::connect(device, &status);
  if (!session) return status;
  Response response;
  if ((status = say_hello(*session, response)) != KVZ_STATUS_OK) return status;
  const std::uint32_t stated = load_u32(response.data().data() + 4);
  // For example, a stated size of 65,536 is used as it is, while a stated 0 or 2,000,000 becomes
  // 1,048,576.
  const std::uint32_t chunk_size = stated >= 1 && stated <= kLargestChunk ? stated : kLargestChunk;

  const auto description = describe_upload(kind, static_cast<std::uint32_t>(size), *digest, path);
  status = session->exchange({.opcode = kBegin, .payload = description, .reply_timeout_ms = kBeginReplyMs}, &response);
  if (status != KVZ_STATUS_OK || (status = device_outcome(response)) != KVZ_STATUS_OK) return status;

  // Progress is reported once at 0 before the first chunk, then after each acknowledged chunk.
  report_progress(progress, user, 0, size);
  // The buffer is the smaller of the chunk size and the file size; for example, a 10,000-byte file
  // with 1 MiB chunks gets a 10,000-byte buffer.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size)));
  for (std::uint64_t sent = 0; sent < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, chunk_size));
    const auto got = file->read_fully(std::span(chunk).first(want));
    if (!got || *got != want) {
      // The board holds a half-stored upload; tell it to drop it. Its own
      // failure to hear that matters less than why the upload stopped.
      session->exchange({.opcode = kAbort}, nullptr);
      return short_read();
    }
    // Each chunk carries its file offset in argument, with flags set to 1.
    status = session->exchange(
        {.opcode = kChunk, .flags = 1, .argument = sent, .payload = std::span(chunk).first(want), .reply_timeout_ms = kChunkReplyMs},
        &response);
    // A failure here is returned without sending ABORT.
    if (status != KVZ_STATUS_OK || (status = device_outcome(response)) != KVZ_STATUS_OK) return status;
    sent += want;
    report_progress(progress, user, sent, size);
  }

  // COMMIT carries the install choice in its flags and may take up to 120 seconds to answer.
  status = session->exchange(
      {.opcode = kCommit, .flags = static_cast<std::uint8_t>(install ? 1 : 0), .reply_timeout_ms = kCommitReplyMs},
      &response);
  if (status != KVZ_STATUS_OK) return status;
  // The device's message is copied before its status is mapped, so the caller gets it whether or
  // not the commit succeeded.
  copy_message(response.message, message, message_size);
  return device_outcome(response);
}

}  // namespace kvz
