// Internal: the USB device of a plugged camera as usbdevfs shows it: the
// vendor-control firmware, the file-service board and interface claims.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/zolp.h"

namespace kvz::sim {

struct CameraState;

inline constexpr std::size_t kBulkPacketSize = 512;
inline constexpr unsigned kServiceInterface = 8;
inline constexpr unsigned kServiceOutEndpoint = 0x09, kServiceInEndpoint = 0x89;

struct Upload {
  bool active = false;
  std::uint8_t kind = 0;
  std::uint32_t size = 0;
  std::uint8_t digest[32]{};
  std::vector<std::uint8_t> data;
};

struct BoardState {
  std::vector<std::uint8_t> out_stream;         // bytes of a request not yet complete
  std::deque<std::vector<std::uint8_t>> packets;  // IN packets waiting; empty vector = ZLP
  Upload upload;
  std::map<std::uint8_t, std::vector<std::uint8_t>> stored;  // committed files by kind
  std::optional<std::vector<std::uint8_t>> archive;          // made on first FETCH
  std::uint64_t out_transfers = 0, in_transfers = 0;
  std::int64_t keeps_sending_until = 0;  // set at the first open
  std::int64_t next_junk = 0;
  bool opened = false;
  bool commit_reply_queued = false;  // the packets waiting answer a COMMIT
};

struct UsbDevice {
  CameraState* camera = nullptr;
  bool gone = false;
  std::map<unsigned, int> claims;  // interface -> descriptor
  // Vendor control.
  FirmwareState firmware;
  std::optional<std::vector<std::uint8_t>> pending_reply;
  unsigned sends = 0;
  BoardState board;
};

// The board takes bytes from the OUT endpoint and queues its answers.
void board_receive(CameraState& camera, BoardState& board, std::span<const std::uint8_t> bytes);
// Queues one device transfer as 512-byte packets; a transfer whose length
// is a non-zero multiple of the packet size gets a zero-length packet when
// `terminate` is set.
void board_send(BoardState& board, std::span<const std::uint8_t> bytes, bool terminate);

}  // namespace kvz::sim
