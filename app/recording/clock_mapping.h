#pragma once
// The camera's microsecond clock laid onto the host's wall clock by the one
// anchor pair taken at recording start (no drift correction).

#include <cstdint>
#include <expected>

#include "app/recording/recording_error.h"

namespace recording {

// epochAnchorNs + (device_us - deviceAnchorUs) * 1000, in unsigned 64-bit
// arithmetic: TimestampBeforeAnchor or TimestampOverflow otherwise.
std::expected<std::uint64_t, RecordingError> device_to_host_ns(std::uint64_t device_anchor_us,
                                                               std::uint64_t epoch_anchor_ns,
                                                               std::uint64_t device_us);

}  // namespace recording
