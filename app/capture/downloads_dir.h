#pragma once
// The folder that snapshots and recordings go to when the page names none:
// the desktop's configured download folder, else "$HOME/Downloads", created
// with its parents when missing.

#include <expected>
#include <filesystem>
#include <string>

namespace capture {

// The folder, or "cannot locate Downloads: {}" / "cannot create {folder}: {}".
// GLib reads the desktop's user-dirs file once per process and keeps the
// answer.
std::expected<std::filesystem::path, std::string> default_downloads_dir();

}  // namespace capture
