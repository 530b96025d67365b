#pragma once
// The serialized FileDescriptorSet that describes every message a recording
// can hold (google/protobuf/timestamp.proto, foxglove/image.proto,
// foxglove/geometry.proto, vorlix/stereo/v1/common.proto,
// vorlix/stereo/v1/recording.proto, with source info). Built by protoc from
// proto/ at build time; every schema record of a recording carries it as is.

#include <cstddef>
#include <span>

namespace recording {

std::span<const std::byte> recording_descriptor_set();

}  // namespace recording
