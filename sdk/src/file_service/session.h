// One conversation with the board's file service: the vendor interface
// found in sysfs, its device node opened and the interface claimed, stale
// responses drained; then framed requests and raw reads; closed (released,
// node closed) when the session ends, whatever the outcome.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "enumeration/device_record.h"
#include "file_service/wire.h"
#include "kvz/kvz.h"

namespace kvz {

// Reply time-outs of the opcodes that wait for one.
inline constexpr unsigned kHelloReplyMs = 5'000;
inline constexpr unsigned kBeginReplyMs = 10'000;
inline constexpr unsigned kChunkReplyMs = 20'000;
inline constexpr unsigned kCommitReplyMs = 120'000;
inline constexpr unsigned kFetchReplyMs = 60'000;
inline constexpr unsigned kRawReplyMs = 60'000;

struct FileServiceRequest {
  std::uint8_t opcode = 0;
  std::uint8_t flags = 0;
  std::uint64_t argument = 0;
  std::span<const std::uint8_t> payload;
  unsigned reply_timeout_ms = 0;
};

class FileServiceSession {
public:
  // Finds, opens and claims the interface and drains stale responses; null
  // with the last error set when any step fails (nothing is left open).
  static std::unique_ptr<FileServiceSession> connect(const DeviceRecord& device, kvz_status* status);
  ~FileServiceSession();
  FileServiceSession(const FileServiceSession&) = delete;
  FileServiceSession& operator=(const FileServiceSession&) = delete;

  // Sends one request; with `response` given, reads and checks the one
  // response, which stays valid until the next exchange. The device status
  // is handed back inside the response, not mapped.
  kvz_status exchange(const FileServiceRequest& request, file_service::Response* response);
  // Exactly `into.size()` bytes of download data.
  kvz_status read_raw(std::span<std::uint8_t> into);

private:
  FileServiceSession() = default;
  kvz_status find_interface(const std::string& usb_device_path);
  kvz_status open_node(const std::string& usb_device_path);
  kvz_status drain_stale_responses();
  kvz_status write_all(std::span<const std::uint8_t> bytes, unsigned timeout_ms);

  std::string node_path_;
  std::uint32_t interface_number_ = 0;
  std::uint32_t out_endpoint_ = 0;
  std::uint32_t in_endpoint_ = 0;
  int fd_ = -1;
  bool claimed_ = false;
  std::uint32_t sequence_ = 0;
  std::array<std::uint8_t, file_service::kResponseCapacity> response_bytes_{};
};

}  // namespace kvz
