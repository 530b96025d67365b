// The vendor-control frame check, every reply decoder and the odometry
// snapshot rules on arbitrary bytes.
// The reply sits in a heap buffer of exactly its length (at most the 60
// bytes a reply can have), so ASan catches any read past it. Decoders run
// on frames that passed the check, as in the SDK, and also on raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "control/frame.h"
#include "control/odometry.h"
#include "control/settings.h"

namespace {

template <class Record>
void decode_each(const std::uint8_t* bytes, std::size_t count,
                 kvz_status (*decode)(const std::uint8_t*, std::size_t, Record&)) {
  Record record{};
  decode(bytes, count, record);
}

void run_decoders(const std::uint8_t* bytes, std::size_t count) {
  decode_each(bytes, count, kvz::decode_depth_filter);
  decode_each(bytes, count, kvz::decode_exposure);
  decode_each(bytes, count, kvz::decode_firmware_info);
  decode_each(bytes, count, kvz::decode_device_clock);
  decode_each(bytes, count, kvz::decode_soc_temperature);
  decode_each(bytes, count, kvz::decode_imu_sample);
  decode_each(bytes, count, kvz::decode_illumination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An odometry snapshot is assembled from device chunks: its rules see any 128 bytes.
  if (size >= kvz::kOdometrySnapshotSize) {
    std::uint8_t snapshot[kvz::kOdometrySnapshotSize];
    std::memcpy(snapshot, data, sizeof snapshot);
    kvz::odometry_snapshot_valid(snapshot);
  }
  const std::size_t count = size < kvz::kControlReplyCapacity ? size : kvz::kControlReplyCapacity;
  std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[count == 0 ? 1 : count]);
  if (count) std::memcpy(reply.get(), data, count);
  const bool framed = kvz::check_vendor_control_frame(reply.get(), count);
  if (framed) {
    const kvz::ControlHeader header = kvz::read_control_header(reply.get());
    kvz::reply_matches(reply.get(), count, header.message_type, header.sequence, header.parameter);
  }
  // The decoders never see fewer than 32 bytes in the SDK; feed them what
  // the frame check lets through, and any 32..60-byte input as it is.
  if (framed || count >= kvz::kControlFrameOverhead) run_decoders(reply.get(), count);
  // Random bytes almost never carry a right check word, so the same input
  // is also sealed into a well-formed frame: this reaches the decoders'
  // content rules the way a device reply would.
  if (count >= kvz::kControlFrameOverhead) {
    std::uint8_t* frame = reply.get();
    std::memcpy(frame, "ZOLP", 4);
    kvz::store_u16(frame + 4, 1);
    kvz::store_u16(frame + 6, kvz::kControlHeaderSize);
    kvz::store_u16(frame + 20, static_cast<std::uint16_t>(count - kvz::kControlFrameOverhead));
    kvz::store_u16(frame + 22, static_cast<std::uint16_t>(count));
    kvz::store_u32(frame + count - 4, kvz::fnv1a32(frame, count - 4));
    if (!kvz::check_vendor_control_frame(frame, count)) __builtin_trap();  // a sealed frame must pass
    run_decoders(frame, count);
  }
  return 0;
}
