// The page extension's side of a byte reply: a 1280 x 800 render with its
// header (4,096,016 bytes) in a sealed memory file, taken into a fresh buffer
// as a new ArrayBuffer is. Beside each other in one run:
// - mapped: map the file, copy, unmap (the road before);
// - read: read_memory_file, the extension's road (whole pages taken at once,
//   then read);
// - read into a written buffer: read_memory_file into a buffer an earlier
//   reply wrote (the page lends its last render's buffer);
// - the memory baseline: memcpy of the same bytes into a buffer already
//   written once.
// And the window's side, writing the reply:
// - fresh file: a new sealed memory file written, then closed (its pages
//   freed, as the reader's close did when it held the last descriptor);
// - reused file: the reply file pool's file the page has read, written over
//   in place.
// Argument 0: the fresh buffer in 4 KiB pages; 1: huge pages allowed.
// The header line gives the machine's load average; no display needed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/linux_webview/memory_file_read.h"
#include "app/linux_webview/reply_file_pool.h"

namespace {

constexpr std::size_t kBytes = 4'096'016;

std::vector<std::uint8_t> render_bytes() {
  std::vector<std::uint8_t> bytes(kBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

int sealed_file(const std::vector<std::uint8_t>& bytes) {
  const int fd = memfd_create("lq-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  std::size_t written = 0;
  while (fd >= 0 && written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (fd < 0 || written != bytes.size() ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    std::fputs("memory_file_bench: cannot make the memory file\n", stderr);
    std::abort();
  }
  return fd;
}

// A buffer nobody has written yet, as a fresh ArrayBuffer is.
std::uint8_t* fresh_buffer(bool huge_pages) {
  void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) std::abort();
  madvise(at, kBytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return static_cast<std::uint8_t*>(at);
}

template <class Take>
void take_into_fresh_buffer(benchmark::State& state, Take take) {
  static const std::vector<std::uint8_t> bytes = render_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = sealed_file(bytes);
    std::uint8_t* out = fresh_buffer(state.range(0) == 1);
    state.ResumeTiming();
    take(fd, out);
    benchmark::DoNotOptimize(out[kBytes - 1]);
    state.PauseTiming();
    if (std::memcmp(out, bytes.data(), kBytes) != 0) state.SkipWithError("the bytes differ");
    munmap(out, kBytes);
    close(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_MappedCopy(benchmark::State& state) {
  take_into_fresh_buffer(state, [](int fd, std::uint8_t* out) {
    void* mapped = mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) std::abort();
    std::memcpy(out, mapped, kBytes);
    munmap(mapped, kBytes);
  });
}
BENCHMARK(BM_MappedCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReadMemoryFile(benchmark::State& state) {
  take_into_fresh_buffer(state, [](int fd, std::uint8_t* out) {
    if (!webview::read_memory_file(fd, out, kBytes)) std::abort();
  });
}
BENCHMARK(BM_ReadMemoryFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The road of a render that reuses the page's buffer: read_memory_file into
// pages an earlier reply already wrote.
void BM_ReadMemoryFileWrittenBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = render_bytes();
  const int fd = sealed_file(bytes);
  std::vector<std::uint8_t> out(kBytes, 1);
  for (auto _ : state) {
    if (!webview::read_memory_file(fd, out.data(), kBytes)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != bytes) state.SkipWithError("the bytes differ");
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_ReadMemoryFileWrittenBuffer)->Unit(benchmark::kMicrosecond);

void BM_MemcpyWrittenBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = render_bytes();
  std::vector<std::uint8_t> out(kBytes, 1);
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), kBytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyWrittenBuffer)->Unit(benchmark::kMicrosecond);

void BM_WriteFreshFile(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = render_bytes();
  for (auto _ : state) close(sealed_file(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_WriteFreshFile)->Unit(benchmark::kMicrosecond);

void BM_WriteReusedFile(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = render_bytes();
  auto pool = webview::ReplyFilePool::create();
  for (auto _ : state) {
    auto shared = pool->share(bytes);
    if (!shared) std::abort();
    shared->handed_over();
    shared->read();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_WriteReusedFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
