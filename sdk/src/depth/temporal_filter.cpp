// Temporal smoothing: blends each pixel with its previous output while the
// change stays small, and holds a lost pixel's last value for a few frames.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "abi/boundary.h"
#include "depth/image_geometry.h"

// The state that carries from one apply call to the next. `history` and `held` each have `count`
// entries, and the filter owns them.
struct kvz_temporal_filter {
  kvz_temporal_filter_config config;
  size_t count;                          // width x height
  std::unique_ptr<uint16_t[]> history;   // the previous output
  std::unique_ptr<uint16_t[]> held;      // frames each pixel has been held
  // This is false after create and after reset, so the first apply neither blends nor holds and
  // only records the frame.
  bool has_history;
};

namespace kvz {
namespace {

// Alpha must lie within [0, 1]. A NaN alpha fails both comparisons and is rejected.
bool config_ok(const kvz_temporal_filter_config* config) noexcept {
  return header_ok(config) && config->width != 0 && config->height != 0 && config->alpha >= 0.0f &&
         config->alpha <= 1.0f && fits_signed_size(pixel_count(config->width, config->height));
}

kvz_status temporal_filter_create(const kvz_temporal_filter_config* config, kvz_temporal_filter** out) {
  if (out == nullptr || !config_ok(config)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid temporal filter configuration");
  }
  const size_t count = pixel_count(config->width, config->height);
  // Allocation failure is reported by status alone.
  std::unique_ptr<kvz_temporal_filter> filter(new (std::nothrow) kvz_temporal_filter{});
  if (!filter) return KVZ_STATUS_INTERNAL_ERROR;
  // The trailing () zero-fills the arrays, so history starts as all holes.
  filter->history.reset(new (std::nothrow) uint16_t[count]());
  filter->held.reset(new (std::nothrow) uint16_t[count]());
  // On any allocation failure the unique_ptrs free whatever was allocated, and `*out` is never
  // written.
  if (!filter->history || !filter->held) return KVZ_STATUS_INTERNAL_ERROR;
  std::memcpy(&filter->config, config, sizeof filter->config);
  filter->count = count;
  *out = filter.release();
  return KVZ_STATUS_OK;
}

// Mixes (1 − alpha) × previous + alpha × current, then rounds and clamps. For example, previous
// 1000, current 1010 and alpha 0.4 give 600 + 404 = 1004.
uint16_t blend(uint16_t previous, uint16_t current, float alpha) noexcept {
  const float mixed = (1.0f - alpha) * static_cast<float>(previous) + alpha * static_cast<float>(current);
  return static_cast<uint16_t>(std::fmin(std::round(mixed), 65535.0f));
}

kvz_status temporal_filter_apply(kvz_temporal_filter* filter, const uint16_t* input, size_t count,
                                 uint16_t* output, size_t output_capacity) {
  if (filter == nullptr || input == nullptr || output == nullptr || count != filter->count ||
      output_capacity < count) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "temporal filter buffers do not match its configured geometry");
  }
  // In place works value by value; a shifted overlap would read values this
  // pass already wrote.
  if (output != input && ranges_overlap(input, count * 2, output, count * 2)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "temporal filter does not support partial input/output overlap");
  }
  const float alpha = filter->config.alpha;
  const uint16_t delta = filter->config.delta_mm;
  const uint16_t hold_frames = filter->config.hold_frames;
  const bool has_history = filter->has_history;
  uint16_t* history = filter->history.get();
  uint16_t* held = filter->held.get();
  for (size_t i = 0; i < count; ++i) {
    const uint16_t previous = history[i];
    uint16_t current = input[i];
    if (current != 0) {
      held[i] = 0;
      // The change is formed in 32 bits, so a larger previous value cannot wrap it.
      const uint32_t change = current > previous ? current - previous : previous - current;
      // A jump larger than delta is taken unblended and starts a new history, so a real edge is
      // not smeared across frames.
      if (has_history && previous != 0 && change <= delta) current = blend(previous, current, alpha);
      history[i] = current;
      output[i] = current;
    } else if (has_history && previous != 0 && held[i] < hold_frames) {
      // A held pixel repeats its last output and leaves history unchanged. With hold_frames 2, two
      // missing frames repeat the value and the third gives 0.
      output[i] = previous;
      ++held[i];
    } else {
      // Clearing history here means a pixel that returns later is not blended with a stale value.
      history[i] = 0;
      output[i] = 0;
    }
  }
  filter->has_history = true;
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_temporal_filter_create(const kvz_temporal_filter_config* config, kvz_temporal_filter** out) noexcept {
  return kvz::at_boundary([&] { return kvz::temporal_filter_create(config, out); });
}

kvz_status kvz_temporal_filter_apply(kvz_temporal_filter* filter, const uint16_t* input, size_t count,
                                     uint16_t* output, size_t output_capacity) noexcept {
  return kvz::at_boundary([&] { return kvz::temporal_filter_apply(filter, input, count, output, output_capacity); });
}

// Returns the filter to its state just after create, so the next apply only records its frame. A
// null filter is ignored.
void kvz_temporal_filter_reset(kvz_temporal_filter* filter) noexcept {
  if (filter == nullptr) return;
  std::memset(filter->history.get(), 0, filter->count * 2);
  std::memset(filter->held.get(), 0, filter->count * 2);
  filter->has_history = false;
}

// Deleting null does nothing, so a null filter is accepted.
void kvz_temporal_filter_destroy(kvz_temporal_filter* filter) noexcept { delete filter; }

}  // extern "C"
