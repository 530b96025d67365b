/*
 * Chooses which vector path the filters take. The default is AVX2 when the CPU reports it and SSE2
 * otherwise, and an override never selects AVX2 on a CPU without it. The choice is shared through
 * a relaxed atomic.
 */
#include "depth/vector_path.h"

#include <atomic>

namespace kvz {
namespace {

std::atomic<VectorPath>& current_path() noexcept {
  static std::atomic<VectorPath> path{cpu_has_avx2() ? VectorPath::kAvx2 : VectorPath::kSse2};
  return path;
}

}  // namespace

bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

VectorPath vector_path() noexcept { return current_path().load(std::memory_order_relaxed); }

VectorPath set_vector_path(VectorPath path) noexcept {
  const VectorPath usable = path == VectorPath::kAvx2 && !cpu_has_avx2() ? VectorPath::kSse2 : path;
  current_path().store(usable, std::memory_order_relaxed);
  return usable;
}

}  // namespace kvz
