#pragma once
// webview.log: a small append-only text log of the web view's rendering
// facts, kept for support. One line per event, "[webview] {timestamp} {message}",
// echoed to standard error. Above 1 MiB the file moves to webview.log.1 (one
// generation) before the next line.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace shell {

// WebKitGTK's rendering variables, in the order they are tested. They are
// read for presence only; the program never sets one.
inline constexpr std::array<const char*, 6> kRenderingVariables = {
    "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
    "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "WEBKIT_FORCE_COMPOSITING_MODE",   "WEBKIT_FORCE_DMABUF_RENDERER",
};

// True when any rendering variable is set, even to an empty value.
bool has_explicit_rendering_config();

// WebKitGTK 2.50.x draws 2D canvases badly with acceleration on; unless the
// user configured rendering, canvas acceleration goes off.
bool cpu_canvas_compatibility(unsigned webkit_major, unsigned webkit_minor, bool explicit_rendering_config);

// A file larger than this moves aside before the next line; a file of
// exactly this size is still appended to.
inline constexpr std::uintmax_t kRendererLogRotateAbove = 1'048'576;

// RFC 3339 in UTC with "+00:00"; a fraction only when not zero, with 3, 6 or 9
// digits for whole milliseconds, whole microseconds or anything finer
// (2025-03-04T05:06:07.250+00:00).
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

struct RendererLogSink {
  const base::Clock* clock = &base::system_clock();
  std::FILE* console = stderr;
};

// Appends one line, creating the directory and the file as needed and
// rotating first when the file is above 1 MiB. Never fails: the line always
// reaches the console, and a file that cannot be written costs one
// "[webview] cannot persist renderer diagnostics: {}" line there instead.
// Opens and closes the file for every line. Every line starts on a fresh
// line of the file: a write that fails half way is taken back, and a file
// whose last line was cut gets a line feed first. Without a path the line
// goes to the console only.
void append_webview_log(const std::optional<std::filesystem::path>& path, std::string_view message,
                        const RendererLogSink& sink = {});

}  // namespace shell
