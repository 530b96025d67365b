/*
 * Turns one SDK frame into an owned record after checking it. read_sdk_frame fetches the frame's
 * info and sync metadata, applies the sync rules for a single frame or for a member of a strict
 * set, and then hands the profile and payload to stream_frame_from_sdk for the format and geometry
 * checks. Only a frame that passes every check is copied into a StreamFrame. member_from then
 * turns such a record into a plain frame-set member.
 */
#include "app/live_session/frame_reading.h"

#include <limits>

#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"

namespace live {

std::expected<void, std::string> stream_frame_from_sdk(const kvz_stream_profile& profile, const std::uint8_t* payload,
                                                       std::size_t length, std::uint32_t expected_stream_id) {
  const auto kind = static_cast<std::uint32_t>(profile.kind);
  const auto format = static_cast<std::uint32_t>(profile.format);
  // The stream kind must equal the caller's expected id, and a zero width or height is refused
  // before any size arithmetic.
  if (kind != expected_stream_id || profile.width == 0 || profile.height == 0) {
    return std::unexpected(std::string("SDK strict FrameSet member does not match its selected role or geometry"));
  }
  if (kind == kDepthStream && format == KVZ_PIXEL_FORMAT_DEPTH16_LE) {
    // The product is taken in 64 bits, so a large stride cannot wrap before it is compared with
    // the host's size_t range.
    const std::uint64_t needed = std::uint64_t{profile.height} * profile.stride_bytes;
    if (needed > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(std::string("Depth16 payload size overflows this host"));
    }
    // The stride needs at least two bytes per pixel, and the length must equal height × stride
    // exactly. For example, 640 wide with stride 1280 and height 480 needs exactly 614400 bytes.
    if (profile.stride_bytes < 2ull * profile.width || length != needed) {
      return std::unexpected(std::string("Depth16 payload does not match its stride and geometry"));
    }
    return {};
  }
  const bool grey_ir = format == KVZ_PIXEL_FORMAT_MJPEG_GRAY8 && (kind == kLeftIrStream || kind == kRightIrStream);
  const bool colour = format == KVZ_PIXEL_FORMAT_MJPEG_RGB && kind == kPseudoColorStream;
  if (grey_ir || colour) {
    // Lengths up to 3 are refused before the payload is indexed. A longer payload must begin with
    // the JPEG start marker and end with the end marker.
    if (length <= 3 || payload[0] != 0xFF || payload[1] != 0xD8 || payload[length - 2] != 0xFF ||
        payload[length - 1] != 0xD9) {
      return std::unexpected(std::string("MJPEG member is shorter than a JPEG envelope"));
    }
    return {};
  }
  return std::unexpected(std::string("SDK strict FrameSet member uses an unsupported Pelvaron format"));
}

std::expected<std::optional<StreamFrame>, std::string> read_sdk_frame(const kvz_frame* frame,
                                                                      std::optional<std::uint64_t> set_sync_id,
                                                                      std::uint32_t expected_stream_id) {
  auto info = camera_sdk::sdk_record<kvz_frame_info>();
  info.profile.struct_size = sizeof(kvz_stream_profile);
  info.profile.abi_version = KVZ_ABI_VERSION;
  const camera_sdk::SdkCalls& sdk = camera_sdk::sdk_calls();
  if (auto status = camera_sdk::sdk_status_to_error(sdk.frame_get_info(frame, &info)); !status) {
    return std::unexpected(status.error());
  }
  auto sync = camera_sdk::sdk_record<kvz_frame_sync_metadata>();
  if (auto status = camera_sdk::sdk_status_to_error(sdk.frame_get_sync_metadata(frame, &sync)); !status) {
    return std::unexpected(status.error());
  }
  if (set_sync_id) {
    // Masking with 3 keeps the present and repeated bits. Only present-without-repeated passes,
    // and the timestamp must match the set's id.
    if (sync.device_timestamp != *set_sync_id || (sync.flags & 3u) != kSyncPresent) {
      return std::unexpected(std::string("SDK returned an incomplete or repeated strict frame set"));
    }
  } else {
    if ((sync.flags & kSyncPresent) == 0) {
      return std::unexpected(std::string("SDK returned a stream frame without device sync metadata"));
    }
    if (sync.device_timestamp == 0) return std::optional<StreamFrame>();
  }
  const std::size_t size = sdk.frame_get_size(frame);
  const auto* data = static_cast<const std::uint8_t*>(sdk.frame_get_data(frame));
  // The payload size from the frame must match the size the info call reported.
  if (data == nullptr || size != info.size) return std::unexpected(std::string("SDK frame payload is inconsistent"));
  // A single frame is checked against its own kind, so only its format and geometry can fail. A
  // set member is checked against the role the caller selected.
  const std::uint32_t expected = set_sync_id ? expected_stream_id : static_cast<std::uint32_t>(info.profile.kind);
  if (auto checked = stream_frame_from_sdk(info.profile, data, size, expected); !checked) {
    return std::unexpected(checked.error());
  }
  // The payload is copied into owned bytes. sync_timestamp takes the device sync timestamp, which
  // for a set member equals set_sync_id.
  return std::optional<StreamFrame>(StreamFrame{
      {
          .payload = Bytes(data, data + size),
          .device_timestamp_us = info.timestamp_us,
          .stream_id = static_cast<std::uint32_t>(info.profile.kind),
          .format_id = static_cast<std::uint32_t>(info.profile.format),
          .width = info.profile.width,
          .height = info.profile.height,
          .stride_bytes = info.profile.stride_bytes,
          .native_sequence = info.sequence,
          .sync_flags = sync.flags,
      },
      sync.device_timestamp,
  });
}

// Slicing keeps only the FrameSetMember part and moves its payload, so sync_timestamp is dropped.
FrameSetMember member_from(StreamFrame&& frame) { return FrameSetMember(std::move(frame)); }

}  // namespace live
