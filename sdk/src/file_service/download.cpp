// Download: FETCH announces size and digest, then the board sends the file
// as chunk packets (a 32-byte header, then the data), which are written out
// and hashed as they arrive.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "abi/boundary.h"
#include "file_service/engines.h"
#include "file_service/hello.h"
#include "file_service/sha256.h"
#include "sys/wire_bytes.h"

namespace kvz {
namespace {

using namespace file_service;

// The FETCH reply data holds an 8-byte size followed by the 32-byte digest, which is read at
// offset 8.
constexpr std::size_t kFetchDataBytes = 40;

kvz_status write_failure(const std::string& path) { return fail(KVZ_STATUS_IO_ERROR, "failed to write " + path); }

// Receives the announced bytes into `file`, hashing them.
kvz_status receive(FileServiceSession& session, LocalFile& file, const std::string& path, std::uint64_t size,
                   Sha256& sha, kvz_progress_callback progress, void* user) {
  // One buffer of the largest chunk size is reused. Each chunk's length comes from its header,
  // which parse_chunk_header checks against the bytes received and the announced size.
  std::vector<std::uint8_t> data(kMaxDownloadChunk);
  // Each pass reads a fixed header and then exactly the chunk's bytes, until the count reaches the
  // announced size.
  for (std::uint64_t received = 0; received < size;) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    if (const kvz_status status = session.read_raw(header); status != KVZ_STATUS_OK) return status;
    const auto chunk = parse_chunk_header(header, received, size);
    if (!chunk) return fail(chunk.error().status, chunk.error().text);
    const auto bytes = std::span(data).first(chunk->length);
    if (const kvz_status status = session.read_raw(bytes); status != KVZ_STATUS_OK) return status;
    // A full disk must not pass for a finished download.
    if (!file.write_all(bytes)) return write_failure(path);
    sha.update(bytes);
    received += chunk->length;
    report_progress(progress, user, received, size);
  }
  return KVZ_STATUS_OK;
}

}  // namespace

kvz_status file_service_download(const DeviceRecord& device, std::uint8_t kind, const DownloadTarget& target,
                                 kvz_progress_callback progress, void* user, char* message, std::size_t message_size) {
  // Cleared first, so every return before the file exists leaves false.
  if (target.created != nullptr) *target.created = false;
  kvz_status status = KVZ_STATUS_OK;
  const std::unique_ptr<FileServiceSession> session = FileServiceSession::connect(device, &status);
  if (!session) return status;
  Response response;
  if ((status = say_hello(*session, response)) != KVZ_STATUS_OK) return status;

  // An 8-byte payload whose first byte is the kind and whose other bytes are zero.
  const std::array<std::uint8_t, 8> what{kind};
  status = session->exchange({.opcode = kFetch, .payload = what, .reply_timeout_ms = kFetchReplyMs}, &response);
  // Ends on a transport failure and on a device-reported failure; the device outcome is checked
  // only when the exchange succeeded.
  if (status != KVZ_STATUS_OK || (status = device_outcome(response)) != KVZ_STATUS_OK) return status;
  if (response.data().size() < kFetchDataBytes) return fail(KVZ_STATUS_PROTOCOL_ERROR, "FETCH response lacks size/hash");
  const std::uint64_t size = load_u64(response.data().data());
  Sha256Digest announced{};
  std::copy_n(response.data().data() + 8, announced.size(), announced.begin());
  // Kept for the caller's message, which is written only after the digest matches.
  const std::string fetch_message = response.message;
  // A size of zero or over kMaxFileBytes is rejected before any file is created.
  if (size == 0 || size > kMaxFileBytes) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device announced an implausible file size");

  std::optional<LocalFile> file = LocalFile::create(target.path, target.creation);
  if (!file) return fail(KVZ_STATUS_INVALID_ARGUMENT, "cannot create " + target.path);
  // Set as soon as the file exists, so any later failure leaves a partial file that the caller
  // owns.
  if (target.created != nullptr) *target.created = true;
  report_progress(progress, user, 0, size);
  Sha256 sha;
  if ((status = receive(*session, *file, target.path, size, sha, progress, user)) != KVZ_STATUS_OK) return status;
  // The close result is checked because buffered data can fail to reach the disk at close.
  if (!file->close_checked()) return write_failure(target.path);
  // The digest is compared only after the file is closed, and a mismatch leaves the written file
  // in place.
  if (sha.finish() != announced) {
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "downloaded archive does not match the device's sha256");
  }
  copy_message(fetch_message, message, message_size);
  return KVZ_STATUS_OK;
}

}  // namespace kvz
