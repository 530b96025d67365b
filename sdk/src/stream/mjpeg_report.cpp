/*
 * Rate-limits the incomplete-MJPEG diagnostic: note() decides under a mutex whether a line is due
 * and counts the suppressed frames. One function-local static report serves every stream.
 */
#include "stream/mjpeg_report.h"

#include <cstdio>

namespace kvz {

std::optional<std::string> IncompleteMjpegReport::note(const std::string& node_path, std::int64_t now_ns) {
  std::lock_guard lock(mutex_);
  // A line is due once 5 s have passed. After a report at 0, notes up to 4.999999999 s are only
  // counted.
  if (reported_ && now_ns - last_report_ns_ <= 4'999'999'999) {
    ++suppressed_;
    return std::nullopt;
  }
  std::string line = "discarding incomplete MJPEG frame on " + node_path + " (" + std::to_string(suppressed_) +
                     " more since last report)\n";
  reported_ = true;
  last_report_ns_ = now_ns;
  suppressed_ = 0;
  return line;
}

void report_incomplete_mjpeg(const std::string& node_path, std::int64_t now_ns) {
  static IncompleteMjpegReport report;
  if (auto line = report.note(node_path, now_ns)) std::fputs(line->c_str(), stderr);
}

}  // namespace kvz
