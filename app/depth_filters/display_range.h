#pragma once
// The display range of an automatic render: percentiles of the frame's
// histogram widened by a margin and rounded to tens, then smoothed across
// renders so a range moves only when the scene has really changed.

#include <cstdint>
#include <span>
#include <vector>

#include "app/depth_filters/depth_render_options.h"

namespace depth {

struct DisplayRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  friend bool operator==(const DisplayRange&, const DisplayRange&) = default;
};

// What smoothing carries from one automatic render to the next.
struct RangeSmoothing {
  DisplayRange held;
  bool range_held = false;
  std::uint8_t pending_count = 0;  // consecutive candidates outside the tolerance, saturating
};

struct AutomaticRange {
  DisplayRange range;    // what this render shows
  RangeSmoothing next;   // the smoothing state once this render succeeded
};

// The range for `packed` with smoothing state `current`; `histogram` is
// scratch (grown to 65,536 counters on first use). `current` is left as it
// is: the caller stores `next` only when the render succeeds.
AutomaticRange automatic_display_range(std::span<const std::uint16_t> packed, const DepthRenderOptions& options,
                                       std::vector<std::uint32_t>& histogram, const RangeSmoothing& current);

// The candidate range of a histogram of `valid` values (at least 64),
// before smoothing.
DisplayRange candidate_range(std::span<const std::uint32_t> histogram, std::uint64_t valid);

// A range from the options' bounds when the frame has too few values and no
// range is held: within 1..65534 and 2..65535, low below high.
DisplayRange range_from_options(const DepthRenderOptions& options);

}  // namespace depth
