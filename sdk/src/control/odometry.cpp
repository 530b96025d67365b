/*
 * Reads the 128-byte odometry snapshot through chunked-read vendor-control transactions and
 * validates it. get_odometry locks the camera's session, sets one deadline for the whole read and
 * calls read_chunk for offsets 0, 20, ..., 120. The first reply fixes the snapshot id, and every
 * later chunk must repeat it, so chunks from different snapshots are rejected. The assembled bytes
 * must then pass odometry_snapshot_valid.
 */
#include "control/odometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "abi/boundary.h"
#include "control/frame.h"
#include "control/session.h"
#include "control/transaction.h"
#include "enumeration/scan.h"
#include "sys/os.h"

namespace kvz {
namespace {

constexpr std::uint32_t kOdometryParameter = 10;
constexpr const char* kOdometryName = "VIO odometry";
constexpr std::size_t kChunkBytes = 20;
constexpr std::int64_t kReadBudgetNs = 400'000'000;
constexpr const char* kMixedText = "incomplete or mixed USB odometry snapshot";


// One chunk: the transaction, then the reply's framing of the chunk.
kvz_status read_chunk(const ProfileRecord& profile, std::size_t offset, std::uint32_t& snapshot_id,
                      std::int64_t deadline, OdometrySnapshot& out) {
  // Seven chunks: six of 20 bytes, then one at offset 120 of min(20, 8) = 8 bytes.
  const std::size_t length = std::min(kChunkBytes, kOdometrySnapshotSize - offset);
  // Request payload: the snapshot id (0 on the first chunk) at byte 0, the offset at byte 4, then
  // two zero bytes.
  std::uint8_t request[8] = {};
  store_u32(request, snapshot_id);
  store_u16(request + 4, static_cast<std::uint16_t>(offset));
  std::uint8_t reply[60];
  const kvz_status status = vendor_control_write(profile, kOdometryParameter, kOdometryName, kControlChunkedRead,
                                                 request, sizeof request, reply, deadline);
  if (status != KVZ_STATUS_OK) return status;
  const ControlHeader header = read_control_header(reply);
  const std::uint8_t* payload = reply + kControlHeaderSize;
  // The reply payload is an 8-byte prefix (id, offset, snapshot size) plus the chunk, so 28 bytes
  // for a full chunk and 16 for the last.
  if (header.payload_length != length + 8 || header.reserved != 0) return KVZ_STATUS_PROTOCOL_ERROR;
  const std::uint32_t id = load_u32(payload);
  if (load_u16(payload + 4) != offset || load_u16(payload + 6) != kOdometrySnapshotSize || id == 0 ||
      (offset != 0 && id != snapshot_id))
    return KVZ_STATUS_PROTOCOL_ERROR;
  snapshot_id = id;
  std::memcpy(out.bytes + offset, payload + 8, length);
  return KVZ_STATUS_OK;
}

}  // namespace

bool odometry_snapshot_valid(const std::uint8_t (&b)[kOdometrySnapshotSize]) noexcept {
  if (std::memcmp(b, "R7VO", 4) != 0 || load_u16(b + 4) != 1 || load_u16(b + 6) != kOdometrySnapshotSize) return false;
  if (load_u64(b + 8) == 0) return false;
  const std::uint32_t flags = load_u32(b + 32);
  if (flags & ~7u) return false;
  const bool tracking = flags & 2u;
  // Flags may use only the low three bits, and bit 1 requires bit 0: flags 2 fails, 3 passes.
  if (tracking && !(flags & 1u)) return false;
  const std::uint32_t state = load_u32(b + 36), quality = load_u32(b + 40);
  if (state > 4 || quality > 2 || load_u32(b + 44) != 0) return false;
  // A tracking snapshot needs state 2, quality 2, nonzero words at 16 and 24, three finite doubles
  // at 48, and four doubles at 72 whose squares sum to within 0.002 of 1; otherwise bytes 48 to
  // 103 must all be zero.
  if (tracking) {
    if (load_u64(b + 16) == 0 || load_u64(b + 24) == 0 || state != 2 || quality != 2) return false;
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(load_f64(b + 48 + 8 * i))) return false;
    double squares = 0;
    for (int i = 0; i < 4; ++i) {
      const double q = load_f64(b + 72 + 8 * i);
      if (!std::isfinite(q)) return false;
      squares += q * q;
    }
    if (std::fabs(squares - 1.0) > 0.002) return false;
  } else if (std::any_of(b + 48, b + 104, [](std::uint8_t byte) { return byte != 0; })) {
    return false;
  }
  // 19 serial characters at byte 104, a zero byte at 123, and the check word at 124 over bytes 0
  // to 123.
  const std::string_view serial(reinterpret_cast<const char*>(b + 104), 19);
  if (!is_camera_serial(serial) || b[123] != 0) return false;
  return load_u32(b + 124) == fnv1a32(b, 124);
}

kvz_status get_odometry(const ProfileRecord& profile, OdometrySnapshot& out) {
  const std::shared_ptr<VendorControlSession> session = vendor_control_session(profile.usb_device_path);
  std::lock_guard lock(session->mutex);  // the chunks lock it again (recursive)
  const std::int64_t deadline = sys::os().monotonic_ns() + kReadBudgetNs;
  std::memset(out.bytes, 0, sizeof out.bytes);
  std::uint32_t snapshot_id = 0;
  kvz_status status = KVZ_STATUS_OK;
  // The loop stops at the first non-OK chunk; every chunk uses the same deadline, so the 400 ms
  // covers the whole snapshot.
  for (std::size_t offset = 0; offset < kOdometrySnapshotSize && status == KVZ_STATUS_OK; offset += kChunkBytes)
    status = read_chunk(profile, offset, snapshot_id, deadline, out);
  if (status == KVZ_STATUS_OK && !odometry_snapshot_valid(out.bytes)) status = KVZ_STATUS_PROTOCOL_ERROR;
  // Only protocol errors get the mixed-snapshot text; any other status from a transaction is
  // returned unchanged.
  if (status == KVZ_STATUS_PROTOCOL_ERROR) return fail(status, kMixedText);
  return status;
}

}  // namespace kvz
