/*
 * Gives threads names the kernel can hold and runs their bodies so that exceptions are reported
 * instead of escaping. spawn_named starts a jthread that names itself with the cut name and then
 * runs the body inside a catch-all. A failure to start the thread comes back as an OsError instead
 * of an exception.
 */
#include "base/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "base/utf8.h"

namespace base {

std::string os_thread_name(std::string_view name) {
  // The cap is 15 bytes, and utf8_prefix_length moves the cut back to a character boundary.
  return std::string(name.substr(0, utf8_prefix_length(name, 15)));
}

void set_current_thread_name(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
}

void report_thread_failure_to_stderr(const std::string& thread_name, const std::string& what) {
  std::fprintf(stderr, "[thread] %s failed: %s\n", thread_name.c_str(), what.c_str());
  std::fflush(stderr);
}

std::expected<std::jthread, OsError> spawn_named(std::string name, std::function<void(std::stop_token)> body,
                                                 ThreadFailureReporter report) {
  // The std::jthread constructor throws std::system_error when the thread cannot be started; that
  // exception is turned into the error value below.
  try {
    return std::jthread([name = std::move(name), body = std::move(body),
                         report = std::move(report)](std::stop_token stop) {
      // The thread names itself before running the body, so the kernel sees the name for all of
      // the body's work.
      set_current_thread_name(name);
      try {
        body(std::move(stop));
      } catch (const std::exception& e) {
        // An exception escaping the thread function would call std::terminate, so both catches
        // swallow it. The report gets the full, uncut name.
        if (report) report(name, e.what());
      } catch (...) {
        if (report) report(name, "unknown exception");
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(OsError{e.code().value(), {}});
  }
}

}  // namespace base
