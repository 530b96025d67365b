// Random intrinsics, crops, configurations and buffer sizes for the
// point-cloud functions; each buffer is exactly its declared size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kvz/kvz.h"

namespace {

// Cases 2 and 3 both fall to the default, so half of the picks are in [0, 100], a quarter in [-1,
// 1] and a quarter arbitrary.
float pick_float(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeFloatingPoint<float>();  // anything, NaN and infinities included
    case 1:
      return in.ConsumeFloatingPointInRange<float>(-1.0f, 1.0f);
    default:
      return in.ConsumeFloatingPointInRange<float>(0.0f, 100.0f);
  }
}

kvz_intrinsics pick_intrinsics(FuzzedDataProvider& in) {
  kvz_intrinsics k{};
  // When not exact, the size ranges over 0 to 40, which covers sizes below the 32-byte record and
  // a little above it.
  k.struct_size = in.ConsumeBool() ? sizeof k : in.ConsumeIntegralInRange<uint32_t>(0, 40);
  k.abi_version = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint32_t>();
  k.width = in.ConsumeIntegralInRange<uint32_t>(0, 60);
  k.height = in.ConsumeIntegralInRange<uint32_t>(0, 60);
  k.fx = pick_float(in);
  k.fy = pick_float(in);
  k.cx = pick_float(in);
  k.cy = pick_float(in);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const kvz_intrinsics k = pick_intrinsics(in);
  // Widened to size_t before multiplying; at most 60 x 60 = 3600 pixels.
  const size_t pixels = size_t{k.width} * k.height;
  // count is either the image's pixel count or anything from 0 to 5 above it, so the depth buffer
  // can be short or long for the intrinsics.
  const size_t count = in.ConsumeBool() ? pixels : in.ConsumeIntegralInRange<size_t>(0, pixels + 5);
  const size_t capacity = in.ConsumeBool() ? count : in.ConsumeIntegralInRange<size_t>(0, count + 5);
  std::vector<uint16_t> depth(count);
  for (uint16_t& d : depth) d = in.ConsumeIntegral<uint16_t>();
  // Three floats per point, so the buffer holds exactly capacity points.
  std::vector<float> points(capacity * 3);

  // Starts as a copy of k so every field is defined; only its struct_size is then randomised.
  kvz_intrinsics adjusted = k;
  adjusted.struct_size = in.ConsumeBool() ? sizeof adjusted : in.ConsumeIntegralInRange<uint32_t>(0, 40);
  kvz_intrinsics_adjust(&k, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                        in.ConsumeIntegralInRange<uint32_t>(0, 70), in.ConsumeIntegralInRange<uint32_t>(0, 70),
                        in.ConsumeIntegralInRange<uint32_t>(0, 70), in.ConsumeIntegralInRange<uint32_t>(0, 70),
                        &adjusted);
  kvz_point_cloud_generate(depth.data(), count, &k, points.data(), capacity);

  // flags up to 2 includes a value beyond the one defined flag, and decimation 0 is reachable.
  const kvz_point_cloud_filter_config config{
      in.ConsumeBool() ? uint32_t{sizeof(kvz_point_cloud_filter_config)} : in.ConsumeIntegralInRange<uint32_t>(0, 24),
      1, in.ConsumeIntegralInRange<uint32_t>(0, 70), in.ConsumeIntegralInRange<uint32_t>(0, 2), pick_float(in)};
  kvz_point_cloud_filter* filter = nullptr;
  if (kvz_point_cloud_filter_create(&config, &filter) == KVZ_STATUS_OK) {
    // Same intrinsics (table reused), the adjusted ones (rebuilt), a reset.
    for (const kvz_intrinsics* pass : {&k, &k, static_cast<const kvz_intrinsics*>(&adjusted)}) {
      const size_t pass_pixels = size_t{pass->width} * pass->height;
      // A pass runs only when its image fits in the count depth values the buffer really holds;
      // adjusted may describe a larger image than k.
      if (pass_pixels <= count) kvz_point_cloud_filter_apply(filter, depth.data(), count, pass, points.data(), capacity);
      if (in.ConsumeBool()) kvz_point_cloud_filter_reset(filter);
    }
    // Reached only after a successful create, so filter is never null here.
    kvz_point_cloud_filter_destroy(filter);
  }
  return 0;
}
