// The calibration INI reader and both loaders on arbitrary file contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "calibration/ini_reader.h"
#include "kvz/kvz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parser runs straight on the bytes, without a file; its result is ignored, since only
  // crashes and sanitizer reports count.
  kvz::calibration::parse_ini(text);

  // The process id keeps parallel fuzzing processes off each other's file, and static builds the
  // name once per process.
  static const std::string path = "/tmp/kvz_calibration_ini_fuzz_" + std::to_string(getpid()) + ".ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  kvz_stereo_calibration stereo{};
  // Header filled as kvz.h requires of callers, so the file contents rather than the record header
  // drive the loaders.
  stereo.struct_size = sizeof stereo;
  stereo.abi_version = KVZ_ABI_VERSION;
  kvz_load_stereo_calibration(path.c_str(), &stereo);
  kvz_intrinsics intrinsics{sizeof intrinsics, KVZ_ABI_VERSION, 0, 0, 0, 0, 0, 0};
  kvz_load_intrinsics_from_ini(path.c_str(), &intrinsics);
  return 0;
}
