// Random geometry, counts, capacities and buffer placements for the host
// depth utilities. Whatever the arguments claim, a function may touch only
// the bytes the caller really has: each buffer is exactly its declared size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "kvz/kvz.h"

namespace {

struct Geometry {
  uint32_t width, height;
  size_t count;     // what the caller claims
  size_t capacity;  // what the caller claims for the output
};

Geometry pick_geometry(FuzzedDataProvider& in) {
  Geometry g{};
  g.width = in.ConsumeIntegralInRange<uint32_t>(0, 70);
  g.height = in.ConsumeIntegralInRange<uint32_t>(0, 70);
  const size_t pixels = size_t{g.width} * g.height;
  g.count = in.ConsumeBool() ? pixels : in.ConsumeIntegralInRange<size_t>(0, pixels + 9);
  g.capacity = in.ConsumeBool() ? g.count : in.ConsumeIntegralInRange<size_t>(0, g.count + 9);
  return g;
}

std::vector<uint16_t> depth_values(FuzzedDataProvider& in, size_t count) {
  std::vector<uint16_t> values(count);
  for (uint16_t& v : values) v = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();
  return values;
}

// An output that is separate, the input itself, or shifted into it.
uint16_t* place_output(FuzzedDataProvider& in, std::vector<uint16_t>& shared, size_t input_count, size_t capacity) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return nullptr;  // the caller allocates a separate buffer
    case 1:
      return shared.data();
    default: {
      const size_t shift = in.ConsumeIntegralInRange<size_t>(0, input_count);
      shared.resize(input_count + shift + capacity + 1);
      return shared.data() + shift;
    }
  }
}

void fuzz_colour(FuzzedDataProvider& in) {
  const Geometry g = pick_geometry(in);
  std::vector<uint16_t> depth = depth_values(in, g.count);
  const auto near_mm = in.ConsumeIntegral<uint16_t>();
  const auto far_mm = in.ConsumeIntegral<uint16_t>();
  const auto map = in.ConsumeIntegralInRange<uint32_t>(0, 5);
  std::vector<uint8_t> rgb(g.capacity * 3 / 2 + in.ConsumeIntegralInRange<size_t>(0, 4));
  kvz_colorize_depth(depth.data(), g.count, near_mm, far_mm, map, rgb.data(), rgb.size());
  kvz_check_depth_buffer(depth.data(), g.count, g.width, g.height);
  uint64_t size = 0;
  kvz_rgba8_buffer_size(g.width, g.height, in.ConsumeIntegralInRange<uint32_t>(0, 400), &size);
}

kvz_image_view pick_view(FuzzedDataProvider& in, std::vector<uint8_t>& storage) {
  kvz_image_view view{};
  view.struct_size = in.ConsumeBool() ? sizeof view : in.ConsumeIntegralInRange<uint32_t>(0, 64);
  view.abi_version = in.ConsumeIntegralInRange<uint32_t>(0, 1) == 1 || in.ConsumeBool() ? 1 : 2;
  view.format = in.ConsumeBool() ? KVZ_PIXEL_FORMAT_RGBA8 : in.ConsumeIntegralInRange<uint32_t>(0, 6);
  view.width = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  view.height = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  view.stride_bytes = in.ConsumeIntegralInRange<uint32_t>(0, 200);
  storage.resize(in.ConsumeIntegralInRange<size_t>(1, 8000));
  for (uint8_t& byte : storage) byte = static_cast<uint8_t>(in.ConsumeIntegral<uint8_t>());
  view.data = storage.data();
  // Usually the truth; sometimes the caller overstates what it has, which
  // the function cannot see and is not tested here.
  view.size_bytes = in.ConsumeIntegralInRange<uint64_t>(0, storage.size());
  return view;
}

void fuzz_color_map(FuzzedDataProvider& in) {
  std::vector<uint8_t> in_storage, out_storage;
  const kvz_image_view input = pick_view(in, in_storage);
  kvz_image_view output = in.ConsumeBool() ? input : pick_view(in, out_storage);
  if (in.ConsumeBool() && output.data == input.data) {
    // The same RGBA image, or one shifted within the input's storage.
    const size_t shift = in.ConsumeIntegralInRange<size_t>(0, in_storage.size() - 1);
    output.data = in_storage.data() + shift;
    output.size_bytes = in.ConsumeIntegralInRange<uint64_t>(0, in_storage.size() - shift);
  }
  kvz_apply_color_map(&input, in.ConsumeIntegralInRange<uint32_t>(0, 4), &output);
}

void fuzz_filters(FuzzedDataProvider& in) {
  const Geometry g = pick_geometry(in);
  const auto delta = in.ConsumeIntegral<uint16_t>();
  const int which = in.ConsumeIntegralInRange<int>(0, 3);
  // The spatial filter and hole fill take no input count: their input is
  // width x height values by definition, so that is what the caller has.
  const bool input_is_image = which == 1 || which == 2;
  std::vector<uint16_t> shared = depth_values(in, input_is_image ? size_t{g.width} * g.height : g.count);
  const size_t input_count = shared.size();
  uint16_t* output = place_output(in, shared, input_count, g.capacity);
  std::vector<uint16_t> separate;
  if (output == nullptr) {
    separate.resize(g.capacity);
    output = separate.data();
  }
  const uint16_t* input = shared.data();
  switch (which) {
    case 0:
      kvz_depth_threshold(input, g.count, in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>(), output,
                          g.capacity);
      break;
    case 1:
      kvz_depth_spatial_filter(input, g.width, g.height, delta, output, g.capacity);
      break;
    case 2:
      kvz_depth_hole_fill(input, g.width, g.height, delta, output, g.capacity);
      break;
    default: {
      kvz_temporal_filter_config config{sizeof config, KVZ_ABI_VERSION, g.width, g.height,
                                        in.ConsumeFloatingPointInRange<float>(-0.5f, 1.5f), delta,
                                        in.ConsumeIntegral<uint16_t>()};
      kvz_temporal_filter* filter = nullptr;
      if (kvz_temporal_filter_create(&config, &filter) != KVZ_STATUS_OK) break;
      for (int frame = in.ConsumeIntegralInRange<int>(1, 4); frame > 0; --frame) {
        kvz_temporal_filter_apply(filter, input, g.count, output, g.capacity);
        if (in.ConsumeBool()) kvz_temporal_filter_reset(filter);
      }
      kvz_temporal_filter_destroy(filter);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      fuzz_colour(in);
      break;
    case 1:
      fuzz_color_map(in);
      break;
    default:
      fuzz_filters(in);
  }
  return 0;
}
