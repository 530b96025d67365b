// The file-service operations behind the kvz_device_* functions. Each opens
// its own session and closes it before returning; each returns a host
// status with the last error set on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "enumeration/device_record.h"
#include "file_service/local_file.h"
#include "kvz/kvz.h"

namespace kvz {

// Tells the caller's progress callback, when there is one, how far a transfer is.
inline void report_progress(kvz_progress_callback progress, void* user, std::uint64_t done, std::uint64_t total) {
  if (progress != nullptr) progress(done, total, user);
}

// Stores a package on the board and commits it (installing it when
// `install`); `message` receives the COMMIT reply's text.
kvz_status file_service_upload(const DeviceRecord& device, std::uint8_t kind, const std::string& path, bool install,
                               kvz_progress_callback progress, void* user, char* message, std::size_t message_size);

// Where and how a download writes. `created` tells the caller whether the
// file at `path` was made by this download (and so is the caller's to
// remove), whatever the outcome.
struct DownloadTarget {
  std::string path;
  file_service::LocalFile::Creation creation = file_service::LocalFile::Creation::truncate;
  bool* created = nullptr;
};

// Fetches a file from the board into the target and checks it against the
// board's digest. The file stays in place whatever the outcome.
kvz_status file_service_download(const DeviceRecord& device, std::uint8_t kind, const DownloadTarget& target,
                                 kvz_progress_callback progress, void* user, char* message, std::size_t message_size);

// One request with flags and argument 0; the reply's data is copied into
// `response` and its full length reported through `response_length`.
kvz_status file_service_request(const DeviceRecord& device, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                void* response, std::size_t response_capacity, std::size_t* response_length);

// The service's HELLO information, into a record already holding its header.
kvz_status file_service_hello_info(const DeviceRecord& device, kvz_file_service_info& info);

}  // namespace kvz
