#pragma once
// Reading a whole file for the package writer and checker.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace calib {

// The file's bytes, or the errno of the failure (EFBIG when it holds more
// than max_bytes).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace calib
