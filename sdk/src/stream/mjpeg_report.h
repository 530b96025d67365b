// The rate-limited stderr line for incomplete MJPEG frames, shared by every
// stream of the process: at most one line per 5 s, counting the rest.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kvz {

class IncompleteMjpegReport {
public:
  // The line to print for this frame (with its line feed), or nothing when
  // a line was printed less than 5 s before `now_ns`.
  std::optional<std::string> note(const std::string& node_path, std::int64_t now_ns);

private:
  std::mutex mutex_;
  unsigned long long suppressed_ = 0;
  bool reported_ = false;
  std::int64_t last_report_ns_ = 0;
};

// Notes the frame in the process-wide report and prints its line, if any.
void report_incomplete_mjpeg(const std::string& node_path, std::int64_t now_ns);

}  // namespace kvz
