// A native stream: one video function of one camera, negotiated to one
// profile and read through memory-mapped driver buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "enumeration/device_record.h"
#include "kvz/kvz.h"

namespace kvz {

class NativeStream {
public:
  virtual ~NativeStream() = default;
  virtual kvz_status start() = 0;
  // On OK *out holds a new frame reference the caller owns.
  virtual kvz_status read_frame(std::uint32_t timeout_ms, kvz_frame** out) = 0;
  virtual kvz_status stop() = 0;
};

// Builds a Video4Linux2 stream from a copy of `profile` (nothing is opened)
// and puts it into `slot`, replacing whatever the slot held.
kvz_status make_v4l2_stream(const ProfileRecord& profile, std::unique_ptr<NativeStream>& slot);

}  // namespace kvz
