#pragma once
// glibc gives each thread that allocates its own arena, up to eight per
// core. Streaming, many threads take and free frame-sized buffers (1 to
// 4 MB, kept in the arenas once glibc has raised its mmap threshold past
// them) and each arena keeps what its thread once held: the process grew by
// megabytes a minute while its live heap stayed flat. Two arenas keep the
// freed buffers where the next frame takes them.

namespace shell {

inline constexpr int kMallocArenas = 2;

// Call first in main, before any thread allocates: glibc fixes its arena
// limit when the second thread first allocates. Under a sanitizer, which
// brings its own allocator, this does nothing.
void limit_malloc_arenas();

}  // namespace shell
