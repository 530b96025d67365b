// Which vector instructions the host depth utilities use. Chosen once from
// the CPU; tests switch it to run every path on one machine.
#pragma once

namespace kvz {

enum class VectorPath { kSse2, kAvx2 };

bool cpu_has_avx2() noexcept;
VectorPath vector_path() noexcept;
// Selects a path; AVX2 is only taken when the CPU has it. Returns the path
// now in use.
VectorPath set_vector_path(VectorPath path) noexcept;

}  // namespace kvz
