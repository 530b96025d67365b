#pragma once
// The SHA-256 of a local file, read in 1 MiB pieces so a file of any size
// needs no more memory than that.

#include <expected>
#include <filesystem>
#include <string>

#include "base/os_error.h"

namespace station::deploy {

// 64 lower-case hexadecimal digits. Only a regular file is read; a symbolic
// link at the path is refused.
std::expected<std::string, base::OsError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace station::deploy
