#include "app/station/state/station_log.h"

namespace station {

void StationLog::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kLimit) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StationLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace station
