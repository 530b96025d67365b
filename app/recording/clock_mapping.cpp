/*
 * Converts a camera timestamp into host nanoseconds using the recording's anchor pair, checking
 * every step for overflow.
 */
#include "app/recording/clock_mapping.h"

namespace recording {

std::expected<std::uint64_t, RecordingError> device_to_host_ns(std::uint64_t device_anchor_us,
                                                               std::uint64_t epoch_anchor_ns,
                                                               std::uint64_t device_us) {
  // Rejected before subtracting, because the unsigned difference would otherwise wrap to a huge
  // offset.
  if (device_us < device_anchor_us) return std::unexpected(RecordingError{RecordingError::TimestampBeforeAnchor{}});
  std::uint64_t offset_ns;
  std::uint64_t host_ns;
  if (__builtin_mul_overflow(device_us - device_anchor_us, std::uint64_t{1000}, &offset_ns) ||
      __builtin_add_overflow(offset_ns, epoch_anchor_ns, &host_ns)) {
    return std::unexpected(RecordingError{RecordingError::TimestampOverflow{}});
  }
  return host_ns;
}

}  // namespace recording
