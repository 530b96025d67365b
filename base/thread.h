#pragma once
// Named threads. Linux keeps 15 bytes of a thread's name, so longer names are
// cut to their first 15 bytes (never inside a UTF-8 sequence): the cut is
// predictable and the same everywhere. The body catches everything and
// reports it; the returned jthread joins when its owner drops it.

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/os_error.h"

namespace base {

// The name as the kernel will hold it.
std::string os_thread_name(std::string_view name);

// Receives "{thread name}: {what}" when a body ends by an exception.
using ThreadFailureReporter = std::function<void(const std::string& thread_name, const std::string& what)>;

// Writes "[thread] {name} failed: {what}" to standard error.
void report_thread_failure_to_stderr(const std::string& thread_name, const std::string& what);

std::expected<std::jthread, OsError> spawn_named(std::string name, std::function<void(std::stop_token)> body,
                                                 ThreadFailureReporter report = report_thread_failure_to_stderr);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

}  // namespace base
