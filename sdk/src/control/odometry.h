// The camera's visual-inertial odometry snapshot: a 128-byte record read in
// seven chunks under one session lock and a 400 ms deadline. No interface
// function returns it yet; it is read whole or not at all.
#pragma once

#include <cstdint>

#include "enumeration/device_record.h"
#include "kvz/kvz.h"

namespace kvz {

inline constexpr std::size_t kOdometrySnapshotSize = 128;

struct OdometrySnapshot {
  std::uint8_t bytes[kOdometrySnapshotSize];
};

// The snapshot's own rules (magic, version, size, flags, tracking fields,
// unit quaternion, serial, check word).
bool odometry_snapshot_valid(const std::uint8_t (&bytes)[kOdometrySnapshotSize]) noexcept;

kvz_status get_odometry(const ProfileRecord& profile, OdometrySnapshot& out);

}  // namespace kvz
