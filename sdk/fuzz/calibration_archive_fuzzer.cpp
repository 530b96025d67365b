// The calibration archive's tar walk on arbitrary bytes (held in a buffer of
// exactly their size), and the gzip reader on the same bytes as a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "calibration/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto exact = std::make_unique<std::uint8_t[]>(size);
  std::copy(data, data + size, exact.get());
  auto found = kvz::calibration::find_stereo_calib_ini(std::span<const std::uint8_t>(exact.get(), size));
  if (found && (found->data() < exact.get() || found->data() + found->size() > exact.get() + size)) __builtin_trap();

  static const std::string path = "/tmp/kvz_calibration_archive_fuzz_" + std::to_string(getpid()) + ".gz";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  auto bytes = kvz::calibration::read_gzip_file(path);
  if (bytes) kvz::calibration::find_stereo_calib_ini(*bytes);
  return 0;
}
